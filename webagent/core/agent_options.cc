/*
 * Keeps a one-row option table and the stamp of the options file as last read. A read refreshes
 * the row through ReloadOptionsFile, and only a reported change runs the row's setter, which turns
 * the text into the logging level. Table and stamp describe the same read, so they are put back
 * together.
 */
#include "webagent/core/agent_options.h"

#include <array>
#include <cstdint>

#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/time_value.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

constexpr const char* kDebugLevel = "debuglevel";
constexpr const char* kDefaultDebugLevel = "2";

std::array<OptionEntry, 1> makeTable() {
  OptionEntry row;
  row.name = kDebugLevel;
  row.value = kDefaultDebugLevel;
  row.type = OPTION_INT;
  row.setter = setDebugLevelOption;
  return {row};
}

std::array<OptionEntry, 1> table = makeTable();
FileStamp optionsStamp;  // of server.opts as last read

}  // namespace

std::span<OptionEntry> webAgentOptions() { return table; }

void setDebugLevelOption(dbdom*, const char* value) {
  OptionEntry* row = FindOption(table, kDebugLevel);
  const char* text = value != nullptr ? value : "";
  if (row == nullptr) {
    debuglog("cannot set debug level %s", text);
    return;
  }
  setWebagentDebugLevel(static_cast<int>(StrToLong(text)));
  // A null value is stored as empty text, so after this call the row holds some text, even if it
  // held none before.
  row->value = std::string(text);
}

void applyOptionSetters(dbdom* domain) {
  for (OptionEntry& row : table) {
    // The setter replaces the text it is given: hand it a copy.
    const std::string text = row.value.value_or("");
    if (row.setter != nullptr) row.setter(domain, row.value ? text.c_str() : nullptr);
  }
}

int readAgentOptions(dbdom* domain) {
  int changed = 0;
  const int lines = ReloadOptionsFile(DbPaths::get().serverOpts, table, &optionsStamp, &changed);
  if (lines < 0) return -1;
  // Stopping here leaves alone a level that was set directly since the last read.
  if (!changed) return 0;
  applyOptionSetters(domain);
  return 1;
}

void resetAgentOptions() {
  table = makeTable();
  // A kept stamp would let an unchanged file be passed over and leave the default in force.
  optionsStamp = FileStamp{};
}

}  // namespace tallro::webagent
