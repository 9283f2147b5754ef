#include "store/popup_note_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "directory/session_identity.h"
#include "directory/unlisted_names.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/random.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"
#include "runtime/termination_signals.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/standalone_copy.h"
#include "store/user_sets.h"
#include "store/week_layout.h"

namespace tallro {

namespace {

// A header line, continuations included, must fit a buffer of this size.
constexpr std::size_t kHeaderLineBuffer = 32768;

std::string cutTitle(std::string title) {
  if (title.size() > POPUP_TITLE_MAX) title.resize(POPUP_TITLE_MAX);
  return title;
}

// Longest value whose line ("#<letter>\t", the value, "\n") the reader takes:
// the line must be shorter than its buffer.
constexpr std::size_t kHeaderValueMax = kHeaderLineBuffer - 5;

// A longer value is cut to what the reader takes: a line it refuses would make
// the whole note unreadable.
void headerLine(std::string* out, char letter, std::string_view value) {
  value = lineSafe(value);
  if (value.size() > kHeaderValueMax) value = lineSafe(value.substr(0, kHeaderValueMax));
  out->push_back('#');
  out->push_back(letter);
  out->push_back('\t');
  out->append(value);
  out->push_back('\n');
}

bool isHex(std::string_view text) {
  if (text.empty() || text.size() > 8) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void addNames(UserSet* set, const std::string& value) {
  std::size_t at = 0;
  while (at <= value.size()) {
    std::size_t end = value.find_first_of(",\n", at);
    if (end == std::string::npos) end = value.size();
    std::size_t begin = value.find_first_not_of(" \t", at);
    if (begin != std::string::npos && begin < end) {
      std::string name = value.substr(begin, end - begin);
      addnametoset(set, name.c_str());
    }
    at = end + 1;
  }
}

// Reads the header lines into `work` (and the title) up to a blank line or
// the end. Each J line that names a known database makes it current for the
// names that follow, the first J line included, as putPopupNote wrote them;
// the caller's current domain is put back on return.
int readNoteHeader(std::FILE* in, std::string* title, Event* work) {
  std::optional<CurrentDomainScope> switched;
  Event* last = work;
  while (last->nextCopy) last = last->nextCopy.get();
  int lines = 0;
  std::string line;
  for (;;) {
    int got = RFgetline(in, line);
    if (got < 0) return -1;
    if (got == 0 || line == "\n") break;
    if (line.back() != '\n' || line.size() >= kHeaderLineBuffer) return -1;
    if (line[0] != '#' || line.size() < 3 || line[1] == ' ' || line[1] == '\t' || line[1] == '\n')
      return -1;
    char letter = line[1];
    std::string value = line.substr(2, line.size() - 3);
    if (!value.empty() && (value[0] == '\t' || value[0] == ' ')) value.erase(0, 1);
    while (!value.empty() && value.back() == '\\') {
      value.pop_back();
      got = RFgetline(in, line);
      if (got <= 0 || line.back() != '\n') return -1;
      line.pop_back();
      value.append(line, !line.empty() && line[0] == '\t' ? 1 : 0);
      if (value.size() + 3 >= kHeaderLineBuffer) return -1;
    }
    ++lines;
    switch (letter) {
      case 'T':
        if (title != nullptr) *title = value;
        break;
      case 'J':
      case 'j':
        if (value.empty()) break;
        if (work->database.empty()) {
          work->database = value;
          work->id = RLrand48();
          if (dbdom* d = finddbdom(value)) switched.emplace(d);
        } else if (dbdom* d = finddbdom(value)) {
          std::unique_ptr<Event> record = evnew();
          record->database = value;
          record->id = work->id;
          record->head = work;
          last->nextCopy = std::move(record);
          last = last->nextCopy.get();
          switched.reset();
          switched.emplace(d);
        }
        break;
      case 'O':
        if (last == work) work->owner = useridbyname(value.c_str());
        break;
      case 'R':
        addNames(&last->readers, value);
        break;
      case 'C':
        addNames(&last->changers, value);
        break;
      default:
        break;
    }
  }
  return lines > 0 ? 0 : -1;
}

// The rest of the stream; nullopt on a read error.
std::optional<std::string> readRest(std::FILE* in) {
  std::string text;
  char chunk[8192];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, in);
    text.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  if (std::ferror(in)) return std::nullopt;
  return text;
}

int getLocalNote(const std::string& name, std::string* title, Event* header, std::string* text,
                 std::int64_t* length) {
  std::string path = dbpath(name);
  fixPopupNotePath(path);
  struct stat st;
  if (sys().lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -2;
  std::FILE* in = openRegularForReading(path);
  if (in == nullptr) return -1;

  std::unique_ptr<Event> work = header != nullptr ? evdup(header) : evnew();
  std::string readTitle;
  int result = 0;
  if (title != nullptr || header != nullptr)
    result = readNoteHeader(in, title != nullptr ? &readTitle : nullptr, work.get());
  std::string readText;
  if (result == 0 && text != nullptr) {
    std::optional<std::string> rest = readRest(in);
    if (rest) {
      readText = std::move(*rest);
    } else {
      result = -1;
    }
  }
  Fclose(in);
  if (result != 0) return -1;
  if (title != nullptr) *title = cutTitle(std::move(readTitle));
  if (length != nullptr) *length = static_cast<std::int64_t>(readText.size());
  if (text != nullptr) *text = std::move(readText);
  if (header != nullptr) evassign(header, work.get());
  return 0;
}

// What the first header record of a note's file names that no user of its
// database has (the list marks him '-' or lacks him; in the main database
// also an owner whose row is nobody's, isListedUserRow, and a group): a
// header written over the file keeps it, so that he has his place on the
// note again when his line is back.
struct UnlistedHeader {
  std::string owner;
  std::vector<std::string> readers;
  std::vector<std::string> changers;
};

// 0, or -1 when the file is there but cannot be read.
int unlistedHeaderNames(const std::string& path, UnlistedHeader* out) {
  std::optional<std::string> text = readFileText(path);
  if (!text) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  // The header runs to its blank line; its first record to a second J line.
  std::string_view first = *text;
  if (first.starts_with('\n')) return 0;
  if (const std::size_t blank = first.find("\n\n"); blank != std::string_view::npos)
    first = first.substr(0, blank + 1);
  bool sawDatabase = false;
  for (std::size_t at = 0; at < first.size();) {
    const std::size_t feed = first.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? first.size() : feed + 1;
    if (first.substr(at).starts_with("#J")) {
      if (sawDatabase) {
        first = first.substr(0, at);
        break;
      }
      sawDatabase = true;
    }
    at = next;
  }
  std::optional<CurrentDomainScope> scope;
  if (std::optional<std::string> database = recordLineValue(first, 'J')) {
    if (dbdom* d = finddbdom(*database)) scope.emplace(d);
  }
  const bool main = curdbdom() != nullptr && curdbdom() == maindbdom();
  if (std::optional<std::string> owner = recordLineValue(first, 'O')) {
    const std::int32_t row = useridbyname(owner->c_str());
    if (*owner != ALL_USERS_NAME && (row < 0 || (main && !isListedUserRow(curdbdom(), row))))
      out->owner = *owner;
  }
  out->readers = unlistedNames(first, 'R', main);
  out->changers = unlistedNames(first, 'C', main);
  return 0;
}

// Lines of `letter` for names kept as read, each no longer than the reader
// takes.
void putUnlistedLines(std::string* out, char letter, const std::vector<std::string>& names) {
  std::string value;
  for (const std::string& name : names) {
    const std::string_view safe = lineSafe(name);
    if (!value.empty() && value.size() + 1 + safe.size() > kHeaderValueMax) {
      headerLine(out, letter, value);
      value.clear();
    }
    if (!value.empty()) value += ',';
    value += safe;
  }
  if (!value.empty()) headerLine(out, letter, value);
}

// A set's line, as writeUserSet makes it. When its names (joined, as the
// reader joins its continued lines) would be longer than the reader takes, the
// set goes out in parts, each on a line of its own: the reader adds the lines
// of a letter together.
int putSetLines(std::string* out, const char* prefix, const UserSet* set) {
  const TextPrinter append = stringPrinter(out);
  if (isallusers(set)) return writeUserSet(nullptr, prefix, set, append);
  UserSet part;
  std::size_t length = 0;  // of the part's names joined by ','
  for (int i = 0; i < nbits(set); ++i) {
    if (!testbit(set, i)) continue;
    const char* name = usernamebyid(i);
    const std::size_t size = lineSafe(name != nullptr ? name : "(null)").size();
    if (length > 0 && length + 1 + size > kHeaderValueMax) {
      if (writeUserSet(nullptr, prefix, &part, append) != 0) return -1;
      part = UserSet{};
      length = 0;
    }
    setbit(&part, i);
    length += (length > 0 ? 1 : 0) + size;
  }
  return writeUserSet(nullptr, prefix, &part, append);
}

// The owner, reader and changer lines of one header record, named in the
// current domain. A user without a row there has no name that the reader
// could take back to him ("(null)" would read back as nobody, or as a user
// of that name): he is left out of the lines and the note's name is logged.
int putRecordNames(std::string* out, const std::string& note, const Event* record,
                   const UnlistedHeader* unlisted) {
  int unknown = 0;
  // In the main database no note becomes the note of a row that is nobody's
  // (a user taken out whom stored items name, a group), nor does a group read
  // or change one: the first record keeps them where the file holds them,
  // and puts them nowhere else. A user taken out reads and changes a note as
  // he does the item it belongs to (whose change is looked at on its own).
  const dbdom* d = curdbdom();
  const bool guarded = d != nullptr && d == maindbdom();
  const auto nobodysPlace = [&](std::int32_t row, const std::vector<std::string>* kept,
                                bool groupsOnly) {
    if (!guarded || isListedUserRow(d, row) || userloginbyid(row) == nullptr) return 0;
    if (groupsOnly && (d->groupNames == nullptr || !testbit(d->groupNames.get(), row))) return 0;
    const char* name = usernamebyid(row);
    if (kept != nullptr && name != nullptr &&
        std::find(kept->begin(), kept->end(), name) != kept->end())
      return 1;  // written with what the file holds
    if (unlisted != nullptr && !writableUserRow(d, row, "putPopupNote: a note")) return -1;
    return 2;  // a later record's: left out
  };
  bool owned = false;
  if (record->owner >= 0) {
    const std::vector<std::string> keptOwner = unlisted != nullptr && !unlisted->owner.empty()
                                                   ? std::vector<std::string>{unlisted->owner}
                                                   : std::vector<std::string>{};
    const int place = nobodysPlace(record->owner, &keptOwner, false);
    if (place < 0) return -1;
    owned = place == 0 && userloginbyid(record->owner) != nullptr;
    if (owned) {
      headerLine(out, 'O', ownerName(record->owner));
    } else if (place != 1) {
      ++unknown;
    }
  }
  if (!owned && unlisted != nullptr && !unlisted->owner.empty())
    headerLine(out, 'O', unlisted->owner);
  static const std::vector<std::string> kNone;
  const struct {
    const char* prefix;
    const UserSet* set;
    const std::vector<std::string>& kept;
  } sets[] = {{"#R\t", &record->readers, unlisted != nullptr ? unlisted->readers : kNone},
              {"#C\t", &record->changers, unlisted != nullptr ? unlisted->changers : kNone}};
  for (const auto& [prefix, set, kept] : sets) {
    UserSet known;
    copybits(&known, set);
    for (int i = 0; i < nbits(set); ++i) {
      if (!testbit(set, i)) continue;
      const int place = nobodysPlace(i, &kept, true);
      if (place < 0) return -1;
      if (place != 0 || userloginbyid(i) == nullptr) {
        clearbit(&known, i);
        if (place != 1) ++unknown;
      }
    }
    if (putSetLines(out, prefix, &known) != 0) return -1;
    putUnlistedLines(out, prefix[1], kept);
  }
  if (unknown > 0)
    logwarning("note %s: %d user(s) unknown in their database left out of its header\n",
               note.c_str(), unknown);
  return 0;
}

// A note removed is gone once its folder is synced; before, a crash brings
// it back.
int removeNoteFile(const std::string& path) {
  if (RUnlink(path) == 0) return syncNewName(path);
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

void fixPopupNotePath(std::string& path) {
  normalizeSeparators(path);
  if (std::size_t at = path.find("popups"); at != std::string::npos) path.insert(at + 5, "note");
  std::size_t dot = path.find('.');
  if (dot != std::string::npos && dot >= 3 && path.size() - dot - 1 == 3) {
    path.erase(dot, 1);
    path.insert(dot - 3, 1, '.');
  }
}

std::optional<std::string> newPopupNoteName(dbdom* domain, const Event* item) {
  if (domain != nullptr && isRemoteDom(domain)) {
    RemoteAnswer<std::string> answer = RemCreatePopupNoteFile(domain, const_cast<Event*>(item));
    return answer.answered() ? std::move(answer.value) : std::string();
  }
  std::int32_t seconds = item != nullptr ? item->end.seconds : TIME_UNSET;
  if (seconds == TIME_UNSET) seconds = static_cast<std::int32_t>(clockNow());
  std::int32_t week = weekOfTime(seconds);
  std::string path = dbpath(domain != nullptr ? domain->root : std::string()) + "/popupnotes";
  if (makeFolder(path, 0700) != 0) return std::nullopt;
  path += "/" + hexPathPart(halfYearOfWeek(week));
  if (makeFolder(path, 0700) != 0) return std::nullopt;
  path += "/" + hexPathPart(week) + ".XXXXXX";
  if (uniqueFileName(&path, fixPopupNotePath) != 0) return std::nullopt;
  // The name is answered taken: a crash must not hand it out again.
  if (syncNewName(path) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> acceptClientNoteName(const dbdom* domain, const std::string& name) {
  if (domain == nullptr) return std::nullopt;
  // A control character in a name could forge a line of any log that quotes it.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string fixed = name;
  fixPopupNotePath(fixed);
  std::string prefix = domain->root;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  prefix += "popupnotes/";
  if (fixed.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string_view rest(fixed);
  rest.remove_prefix(prefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !isHex(rest.substr(0, slash))) return std::nullopt;
  rest.remove_prefix(slash + 1);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !isHex(rest.substr(0, dot))) return std::nullopt;
  rest.remove_prefix(dot + 1);
  if (rest.size() != 6 || rest[0] != 'a') return std::nullopt;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return std::nullopt;
  return fixed;
}

int getPopupNote(const std::string& name, std::string* title, Event* header, std::string* text,
                 std::int64_t* length, int localOnly) {
  dbdom* current = curdbdom();
  if (!localOnly && current != nullptr && isRemoteDom(current)) {
    if (!current->connected) {
      if (current->connectionAttempted) return -1;
      if (RemConnect(current) != 0) return -1;
    }
    return RemGetPopupNote(current, name, title, header, text);
  }
  return getLocalNote(name, title, header, text, length);
}

int putPopupNote(const std::string& name, const char* title, const Event* header, const char* text,
                 int localOnly) {
  dbdom* current = curdbdom();
  if (!localOnly && current != nullptr && isRemoteDom(current))
    return RemPutPopupNote(current, name, title, const_cast<Event*>(header), text);
  if (current != nullptr && current->standalone) markStandaloneChanged(current);

  std::string path = dbpath(name);
  if (current != nullptr && isserverdb(current)) {
    fixPopupNotePath(path);
  } else {
    normalizeSeparators(path);
  }
  bool hasTitle = title != nullptr && *title != '\0';
  bool hasText = text != nullptr && *text != '\0';
  if (!hasTitle && !hasText) return removeNoteFile(path);

  // Read first with a header or without: a file that is there but cannot be
  // read holds what is not known, so it is never written over.
  UnlistedHeader unlisted;
  if (unlistedHeaderNames(path, &unlisted) != 0) {
    logwarning("putPopupNote: %s cannot be read, not written over (errno=%d)", path.c_str(), errno);
    return -1;
  }
  std::string out;
  if (hasTitle) headerLine(&out, 'T', title);
  // Each record's names in its own database, switched as the reader switches:
  // the first record's only when its database is known; a later record needs a
  // known one, since only its J line gives it the lines that follow.
  for (const Event* record = header; record != nullptr; record = record->nextCopy.get()) {
    dbdom* d = record->database.empty() ? nullptr : finddbdom(record->database);
    if (d == nullptr && record != header) break;
    CurrentDomainScope scope(d);
    if (!record->database.empty()) headerLine(&out, 'J', record->database);
    if (putRecordNames(&out, name, record, record == header ? &unlisted : nullptr) != 0) return -1;
  }
  if (hasText) {
    // The blank line ends the header, so it goes after any header line.
    if (!out.empty()) out.push_back('\n');
    out.append(text);
    if (out.back() != '\n') out.push_back('\n');
  }
  return replaceFileText(path, out) == 0 ? 0 : -1;
}

int deletePopupNote(const std::string& name) {
  int result = putPopupNote(name, nullptr, nullptr, nullptr, 0);
  dbdom* current = curdbdom();
  if (current == nullptr || isRemoteDom(current)) return result;
  // Only a regular file: a link at the path would hand the mode to its target.
  std::string path = dbpath(name);
  struct stat st;
  if (sys().lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) RChmod(path, 0);
  return result;
}

int unpackPopupNoteReply(std::unique_ptr<Event> received, std::string text, std::string* title,
                         Event* header, std::string* outText) {
  if (received != nullptr) {
    if (title != nullptr) *title = cutTitle(received->title);
    if (header != nullptr) evassign(header, received.get());
  }
  if (outText != nullptr) *outText = std::move(text);
  return 0;
}

std::optional<std::string> copyPopupNoteFile(const Event* item, const std::string& name) {
  std::optional<std::string> fresh = newPopupNoteName(curdbdom(), item);
  if (!fresh || fresh->empty()) return std::nullopt;
  std::string source = dbpath(name);
  fixPopupNotePath(source);
  std::string target = dbpath(*fresh);
  // The copy goes through replaceFileText, which checks every write, the
  // fsync and the close, and leaves nothing half written behind.
  std::optional<std::string> text;
  if (std::FILE* in = openRegularForReading(source)) {
    text = readRest(in);
    if (Fclose(in) != 0) text.reset();
  }
  if (!text || replaceFileText(target, *text) != 0) {
    logwarning("cannot copy note %s\n", name.c_str());
    dbdom* current = curdbdom();
    if (current == nullptr || !isRemoteDom(current)) RUnlink(target);
    return std::nullopt;
  }
  return fresh;
}

void duplicateSharedNotes(Event* item, Event* other) {
  for (PopupEntry& entry : item->popups) {
    if (popupfind(other, entry.name.c_str()) == nullptr) continue;
    if (std::optional<std::string> fresh = copyPopupNoteFile(item, entry.name))
      entry.name = std::move(*fresh);
  }
}

namespace {

int purgeDirectory(const std::string& directory) {
  FileDescriptorTake();
  int fd = sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    FileDescriptorFree();
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  FileDescriptorFree();
  int removed = 0;
  for (const std::string& name : names) {
    // The tree is as large as clients made it: a stop does not wait for it.
    if (stopSignalWaiting()) break;
    std::string path = directory + "/" + name;
    struct stat st;
    if (sys().lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      removed += purgeDirectory(path);
    } else if (S_ISREG(st.st_mode) && st.st_size == 0 && RUnlink(path) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

int purgeEmptyPopupNotes(const dbdom* domain) {
  if (domain == nullptr) return 0;
  return purgeDirectory(domain->root + "/popupnotes");
}

}  // namespace tallro
