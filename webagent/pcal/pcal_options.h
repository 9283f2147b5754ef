// The print adapter installed as the web agent's pcal: it takes the option set
// that the text listing's print path passes (a day, week or month, the item
// kinds, page sizes, foot texts and the date file) and runs the system's pcal
// on it, without a shell.
//
// The system's pcal reads "opt", "include" and other directives from its date
// file, so the adapter hands it a filtered copy that keeps only "year" lines
// and the dated item lines of the kinds asked for: no text of an item can
// become an option or a file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro::pcal {

// The system's pcal.
inline constexpr const char* SYSTEM_PCAL = "/usr/bin/pcal";

struct PcalRequest {
  char period = 0;                      // 'd', 'w' or 'm'
  int day = 1, month = 1, year = 1970;  // 1-based day and month, full year
  bool meetings = false, todos = false, reminders = false;
  bool portrait = false;
  bool metric = false;   // page sizes given in centimetres
  std::string stamp;     // -C: centre foot
  std::string userName;  // -N: left foot
  std::string dateFile;  // -f
};

// Reads the argument list (without the program name). On a bad list, none,
// with the reason in *error.
std::optional<PcalRequest> parsePcalArguments(const std::vector<std::string>& args,
                                              std::string* error);

// The date file's lines that the system's pcal gets: "year N" lines, blank
// lines and the dated lines ("MM/DD (Www):", "MM/DD\tToDos:",
// "MM/DD\tReminders:") of the kinds asked for, control characters other than
// tabs made blanks. The first and last month dated (year * 12 + month - 1)
// go to *first and *last; both stay as they are when nothing is dated.
std::string filterDateFile(std::string_view text, const PcalRequest& request, int* first,
                           int* last);

// The system pcal's arguments (after its name) for the request, reading the
// filtered copy at `filteredFile`; `first` and `last` as filterDateFile gave.
std::vector<std::string> systemPcalArguments(const PcalRequest& request,
                                             const std::string& filteredFile, int first, int last);

// The whole adapter: parse, filter into a new file beside the date file, run
// `pcal` with a clean environment, remove the copy. pcal's exit status, 2 for
// a bad argument list, 1 when the copy could not be made or pcal not run.
int runPcalAdapter(const std::vector<std::string>& args, const std::string& pcal = SYSTEM_PCAL);

}  // namespace tallro::pcal
