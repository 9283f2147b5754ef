// Side files: the named pairs of a web agent's reply, stored under the web
// server's document directory for the page to refer to.
//
// Only plain names under its tmp/ directory are taken: a pair's name is
// "tmp/" followed by letters, digits, "_", "-" and ".", not starting with a
// dot. Each file is written anew beside its place (exclusive, unpredictable
// name) and renamed over it, so a symbolic link planted there is replaced,
// never written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallro::gateway {

inline constexpr std::string_view SIDE_FILE_DIRECTORY = "tmp/";
// The longest path of a side file, the document directory included.
inline constexpr std::size_t SIDE_FILE_PATH_MAX = 511;
// A side file younger than this may still be fetched by the page it came
// with; clearing tmp/ leaves it.
inline constexpr std::int64_t SIDE_FILE_KEEP_SECONDS = 300;

// A plain name as tmp/ holds them (without the "tmp/").
bool isSideFileName(std::string_view name);

// "<htdocs>/<name>": where a pair's side file goes.
std::string sideFilePath(const std::string& htdocs, std::string_view name);

// Stores `value` as the side file of the pair `name`. 0, or -1 when the name
// is not "tmp/" and a plain name, the path is longer than SIDE_FILE_PATH_MAX,
// or the file cannot be written (the old one, if any, then stays).
int writeSideFile(const std::string& htdocs, std::string_view name, std::string_view value);

// Removes from <htdocs>/tmp/ the regular files of plain names that are at
// least SIDE_FILE_KEEP_SECONDS old; links, directories and other names stay.
// The number removed, or -1 when the directory cannot be read.
int clearTmpDirectory(const std::string& htdocs);

}  // namespace tallro::gateway
