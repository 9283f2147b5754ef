// Names for new files. Every file made here is created exclusively (an
// existing name, or a symbolic link in its place, is never opened) under a
// name drawn from the kernel's random source, so no other account can guess
// it in advance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tallro {

// n characters from [A-Za-z0-9], drawn from the kernel's random source.
std::string unpredictableText(size_t n);

// A template for RMkstemp in `directory`: "<directory>/T<pid><host>XXXXXX",
// the host name cut to 31 characters ("tmptaly" when it cannot be had).
// Used for the writability probe and for temporary copies.
std::string probeFileName(const std::string& directory);

// Replaces the trailing "XXXXXX" of *name by random characters and creates
// that file exclusively with mode 0600, retrying on a taken name. Returns the
// open descriptor (taken from the descriptor budget), or -errno; -EINVAL for a
// name without the ending.
int RMkstemp(std::string* name);

// Creates "<directory>/T<random>.tly" exclusively with mode 0600 and returns
// its descriptor (from the budget) and name; -errno on failure. Used for the
// text of outgoing mail.
int RTmpnam(std::string* name, const std::string& directory = "/tmp");

// Turns a template that ends in "XXXXXX" into the name of a new, empty file of
// mode 0600 whose name ends in "a" and five digits. `fixup`, when given, is
// applied to every candidate name. Returns 0 (the template then holds the
// final name), -1 for a template without the ending, -errno when no name
// could be taken.
int uniqueFileName(std::string* templ, const std::function<void(std::string&)>& fixup = {});

// 1 when `name` (a name without directory) has the form of the new file that
// replaceFileText writes beside "<name>": "<name>.n" and six characters of
// unpredictableText.
int isReplacementTemporaryName(std::string_view name);

// Removes from `directory` the temporaries that killed writers left behind:
// every regular file whose name `isTemporary` accepts and whose modification
// time is at least `minAge` seconds before clockNow(). A younger one may be a
// live writer's and stays. Entries are examined with lstat, so a symbolic
// link (or anything else but a regular file) is neither followed nor removed.
// Each removal is logged. The number removed, or -1 with errno set when the
// directory cannot be read.
int removeStaleTemporaries(const std::string& directory, std::int64_t minAge,
                           const std::function<bool(std::string_view)>& isTemporary);

}  // namespace tallro
