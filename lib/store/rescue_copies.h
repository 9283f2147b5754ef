// Rescue copies: the text of a week, or of a rolodex list, that the server's
// stop could not write.
//
// A stop whose flush fails would lose every change its cache still holds for
// the weeks not written. Each such week's text, as the flush would have
// written it, goes instead to a file of its own beside the server's own
// files: rescue-<half-year>-<week>-<YYYYMMDDhhmmss> (the time of the stop,
// UTC), written as replaceFileText writes, its folder synced. The stop names
// each copy, its week and the id and title of every item in it. A copy whose
// folder sync fails is said to be one a crash may take back, and the stop
// goes on: it may be the stop of such a failure. A copy is never applied by
// the server: the week may have been written since, so whether it replaces
// the week file is the operator's decision. A start names every copy it finds.
#pragma once

#include <string>
#include <vector>

namespace tallro {

struct dbdom;

inline constexpr const char* RESCUE_COPY_PREFIX = "rescue-";
// After the prefix, the part that makes a rolodex list's copy:
// rescue-rolo-<file>-<YYYYMMDDhhmmss>, <file> the list's name in its folder.
inline constexpr const char* ROLO_RESCUE_PART = "rolo-";

// Writes a rescue copy of every week of `d` still holding unwritten changes
// into `directory`; one line for the log per week: where its text is kept and
// the id and title of each of its items, or that it could be kept nowhere
// (the items then named all the same), and one more for a copy a crash may
// take back. No week: no line.
std::vector<std::string> writeRescueCopies(dbdom* d, const std::string& directory);

// The same for every rolodex list of `d` with changes not yet written: its
// text as its file would hold it, one line per list that names the file and
// the copy (or that its cards are lost), and one for a copy a crash may take
// back.
std::vector<std::string> writeRoloRescueCopies(dbdom* d, const std::string& directory);
// Whether a copy findRescueCopies names is a rolodex list's.
bool isRoloRescueCopy(const std::string& path);

// The paths of the rescue copies in `directory`, sorted: regular files by a
// copy's whole name (a copy cut short keeps its temporary name).
std::vector<std::string> findRescueCopies(const std::string& directory);

}  // namespace tallro
