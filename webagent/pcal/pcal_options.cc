/*
 * Turns the caller's option list into one run of the system's pcal. runPcalAdapter drives the
 * steps in order: parsePcalArguments checks the options and fills a PcalRequest, filterDateFile
 * picks the lines to print and notes the range of months they cover, and systemPcalArguments
 * builds the new command from both. The request carries all the choices between the steps. The
 * month range uses 0 for "nothing dated", so the caller must set both ends to 0 before filtering.
 */
#include "webagent/pcal/pcal_options.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tallro::pcal {
namespace {

// A whole decimal number within [low, high].
bool readInt(const std::string& text, int low, int high, int* out) {
  // At most nine digits, so the value fits a 32-bit int before the range check. Signs and blanks
  // are refused by the digit loop, leading zeros pass.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const int value = std::atoi(text.c_str());
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

bool readDecimal(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // errno catches a number too large for a double, such as 1e400, and *end catches trailing text,
  // as in "7.5in".
  if (errno != 0 || *end != '\0' || value < 0 || value > 1000) return false;
  *out = value;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Month and day of a line that starts "MM/DD"; false for another line.
bool lineDate(std::string_view line, int* month, int* day) {
  // At least one character must follow the date. A month such as 13 also gives false, but *month
  // and *day are already overwritten by then.
  if (line.size() < 6 || !isDigit(line[0]) || !isDigit(line[1]) || line[2] != '/' ||
      !isDigit(line[3]) || !isDigit(line[4]))
    return false;
  *month = (line[0] - '0') * 10 + (line[1] - '0');
  *day = (line[3] - '0') * 10 + (line[4] - '0');
  return *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<PcalRequest> parsePcalArguments(const std::vector<std::string>& args,
                                              std::string* error) {
  PcalRequest request;
  bool haveFile = false;
  double width = 0;
  // Returning nullopt lets each refusal be a single return statement that also sets the reason.
  auto fail = [error](const std::string& why) {
    *error = why;
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    const size_t left = args.size() - i - 1;
    // The caller must check `left` first: value(n) indexes past the list when fewer than n
    // arguments follow.
    auto value = [&](size_t n) { return args[i + n]; };
    if (option == "-Xd" || option == "-Xw") {
      if (left < 3 || !readInt(value(1), 1, 31, &request.day) ||
          !readInt(value(2), 1, 12, &request.month) ||
          !readInt(value(3), 1900, 2100, &request.year))
        return fail(option + " needs a day, a month and a year");
      // The third character is the period itself, 'd' or 'w'. A later period option replaces an
      // earlier one.
      request.period = option[2];
      i += 3;
    } else if (option == "-Xm") {
      if (left < 2 || !readInt(value(1), 1, 12, &request.month) ||
          !readInt(value(2), 1900, 2100, &request.year))
        return fail("-Xm needs a month and a year");
      request.period = 'm';
      i += 2;
    } else if (option == "-XE") {
      request.meetings = true;
    } else if (option == "-XT") {
      request.todos = true;
    } else if (option == "-XR") {
      request.reminders = true;
    } else if (option == "-p" || option == "-l") {
      request.portrait = option == "-p";
    } else if (option == "-XZ") {
      // The times are written into the date file already.
    } else if (option == "-C" || option == "-N" || option == "-f") {
      if (left < 1) return fail(option + " needs a value");
      std::string& target = option == "-C"   ? request.stamp
                            : option == "-N" ? request.userName
                                             : request.dateFile;
      target = value(1);
      // An empty name counts as no file, and the last -f given decides.
      if (option == "-f") haveFile = !target.empty();
      i += 1;
    } else if (option == "-Xi" || option == "-Xh" || option == "-Xx" || option == "-Xy") {
      // All four sizes must be valid numbers, but only the -Xi width is used, to tell metric from
      // inch pages.
      double size = 0;
      if (left < 1 || !readDecimal(value(1), &size)) return fail(option + " needs a size");
      if (option == "-Xi") width = size;
      i += 1;
    } else if (option == "-Xs" || option == "-Xc" || option == "-Xr") {
      // These counts are checked and then dropped; they have to be consumed so that the number is
      // not taken for an option.
      int count = 0;
      if (left < 1 || !readInt(value(1), 0, 99, &count)) return fail(option + " needs a number");
      i += 1;
    } else {
      return fail("unknown option " + option);
    }
  }
  if (request.period == 0) return fail("no period (-Xd, -Xw or -Xm)");
  if (!haveFile) return fail("no date file (-f)");
  // The print path writes a page of 7.50 inches as 2.95 when it asks for
  // metric sizes.
  request.metric = width > 0 && width < 5;
  return request;
}

std::string filterDateFile(std::string_view text, const PcalRequest& request, int* first,
                           int* last) {
  std::string out;
  // Lines before the first "year" line are dated with the requested year.
  int year = request.year;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then the rest of the text is removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    int month = 0, day = 0;
    bool keep = false;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      out += "\n";
      continue;
    }
    if (startsWith(line, "year ")) {
      int y = 0;
      // The line is rebuilt from the number, so nothing else on it gets through. When the number
      // is bad the line is dropped and the previous year stays in force.
      if (readInt(std::string(line.substr(5)), 1900, 2100, &y)) {
        year = y;
        out += "year " + std::to_string(y) + "\n";
      }
      continue;
    }
    if (lineDate(line, &month, &day)) {
      std::string_view rest = line.substr(5);
      if (startsWith(rest, "\tToDos:"))
        keep = request.todos;
      else if (startsWith(rest, "\tReminders:"))
        keep = request.reminders;
      else if (startsWith(rest, " ("))
        keep = request.meetings;
    }
    if (!keep) continue;
    // Counting months from year 0 makes neighbours differ by one across a new year: December 2026
    // is 2026 * 12 + 11 = 24323 and January 2027 is 24324.
    const int dated = year * 12 + month - 1;
    if (*first == 0 || dated < *first) *first = dated;
    if (*last == 0 || dated > *last) *last = dated;
    // The cast keeps bytes from 0x80 up from comparing as negative, so non-ASCII text passes
    // unchanged.
    for (char c : line) out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? ' ' : c;
    out += "\n";
  }
  return out;
}

std::vector<std::string> systemPcalArguments(const PcalRequest& request,
                                             const std::string& filteredFile, int first, int last) {
  // The requested month is used only when nothing is dated; otherwise the months found in the file
  // decide what is printed. The day and the period do not reach the command, which names whole
  // months.
  const int asked = request.year * 12 + request.month - 1;
  if (first == 0) first = asked;
  if (last == 0 || last < first) last = first;
  // Both ends count, so 24323 to 24324 gives two months, starting at 24323 % 12 + 1 = 12 of 24323
  // / 12 = 2026. The cap keeps a run to one year of pages.
  int months = last - first + 1;
  if (months > 12) months = 12;
  return {"-A",
          request.portrait ? "-p" : "-l",
          "-P",
          request.metric ? "a4" : "letter",
          "-C",
          request.stamp,
          "-L",
          request.userName,
          "-f",
          filteredFile,
          std::to_string(first % 12 + 1),
          std::to_string(first / 12),
          std::to_string(months)};
}

int runPcalAdapter(const std::vector<std::string>& args, const std::string& pcal) {
  std::string error;
  std::optional<PcalRequest> request = parsePcalArguments(args, &error);
  if (!request) {
    std::fprintf(stderr, "pcal: %s\n", error.c_str());
    return 2;
  }
  std::ifstream in(request->dateFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: inserting an empty file sets the fail bit on `text`, yet
  // an empty file is still printed as an empty calendar.
  if (!in) {
    std::fprintf(stderr, "pcal: cannot read the date file %s\n", request->dateFile.c_str());
    return 1;
  }
  int first = 0, last = 0;
  const std::string filtered = filterDateFile(text.str(), *request, &first, &last);

  // The copy goes beside the date file, in the caller's private directory.
  const size_t slash = request->dateFile.rfind('/');
  std::string copy =
      (slash == std::string::npos ? std::string(".") : request->dateFile.substr(0, slash)) +
      "/pcalXXXXXX";
  // mkstemp creates the file and writes its final name over the X's in `copy`, which is used from
  // here on.
  const int fd = mkstemp(copy.data());
  if (fd < 0) {
    std::fprintf(stderr, "pcal: cannot make a copy of the date file: %s\n", std::strerror(errno));
    return 1;
  }
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. An interrupted call is
  // repeated; any other failure leaves `done` short.
  while (done < filtered.size()) {
    const ssize_t n = write(fd, filtered.data() + done, filtered.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the test so that the descriptor is closed even after a short write.
  const bool written = close(fd) == 0 && done == filtered.size();
  int status = 1;
  if (!written) {
    std::fprintf(stderr, "pcal: cannot write the copy of the date file\n");
  } else {
    std::vector<std::string> pcalArgs = systemPcalArguments(*request, copy, first, last);
    std::vector<char*> argv{const_cast<char*>(pcal.c_str())};
    // argv holds pointers into pcalArgs, so that vector must stay unchanged until execve.
    for (std::string& arg : pcalArgs) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // No PCAL_OPTS or other setting of the caller's reaches pcal.
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    const pid_t child = fork();
    if (child == 0) {
      // execve returns only on failure. The child then leaves by _exit, so it neither runs the
      // parent's exit handlers nor reaches the unlink below.
      execve(pcal.c_str(), argv.data(), env);
      std::fprintf(stderr, "pcal: cannot run %s: %s\n", pcal.c_str(), std::strerror(errno));
      _exit(127);
    }
    int wstatus = 0;
    // When fork fails, status keeps its initial 1.
    if (child > 0) {
      while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
      }
      // A pcal ended by a signal has no exit status and is reported as 1.
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
    }
  }
  // Removed only after the wait, since pcal opens the copy by name. This also clears a partly
  // written copy.
  unlink(copy.c_str());
  return status;
}

}  // namespace tallro::pcal
