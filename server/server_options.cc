#include "server/server_options.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "protocol/transport.h"
#include "runtime/install_paths.h"
#include "runtime/time_value.h"
#include "server/server_hooks.h"
#include "server/server_main.h"
#include "store/database_domains.h"

namespace tallro::server {
namespace {

// Values before any setter ran; the start-up applies the table's rows.
constexpr int kBuiltInCheckInterval = 900;
constexpr int kBuiltInAlarmInterval = 4;
constexpr int kBuiltInRemoteInterval = 14400;
constexpr int kMinAlarmInterval = 6;
// The seconds between users checks, and between contacts with the other
// domains' servers, are held between a floor and a day: at 0 or below, or at
// a number wrapped round, the server checked its files at every pass, and
// contacted every linked server inline at every pass, up to a contact's
// time-out each for one that does not answer. The floors are as small as a
// test tree asks for.
constexpr long kMinCheckInterval = 1;
constexpr long kMinRemoteInterval = 2;
constexpr long kMaxInterval = 86400;
constexpr int kDefaultWriteTimeout = 3000;
constexpr int kDefaultMaxMsgLen = 8192;

int debugLevelValue = 0;
int logLevelValue = 0;
int netLevelValue = 0;
int checkIntervalValue = kBuiltInCheckInterval;
int alarmIntervalValue = kBuiltInAlarmInterval;
int remoteIntervalValue = kBuiltInRemoteInterval;
int workerThreads = -1;      // -1 until computed after the file was looked for
int threadTimeoutValue = 0;  // 0 until a value above 0 was read
FileStamp optionsStamp;      // of the file as last read; unseen reads again

// Replaces the row's text by a copy of `value` (the caller may pass the row's
// own text) and answers the row; null when the table has no such row.
OptionEntry* storeValue(const char* name, const char* value) {
  OptionEntry* row = FindOption(serverOptions(), name);
  if (row == nullptr) return nullptr;
  std::string copy = value != nullptr ? value : "";
  row->value = std::move(copy);
  return row;
}

long numberOf(const char* value) { return value != nullptr ? StrToLong(value) : 0; }

int intervalOf(const char* value, long floor) {
  return static_cast<int>(std::clamp(numberOf(value), floor, kMaxInterval));
}

// A delay in seconds as the database record holds it: below 0 is none, and
// one past its range is its largest rather than a number wrapped round.
std::int32_t delayOf(const char* value) {
  return static_cast<std::int32_t>(
      std::clamp<long>(numberOf(value), 0, std::numeric_limits<std::int32_t>::max()));
}

// The row's text read as "%d"; 0 when it holds no number.
int rowNumber(const char* name) {
  const OptionEntry* row = FindOption(serverOptions(), name);
  int n = 0;
  if (row != nullptr && row->value && std::sscanf(row->value->c_str(), "%d", &n) != 1) n = 0;
  return n;
}

std::string rowText(const char* name) {
  const OptionEntry* row = FindOption(serverOptions(), name);
  return row != nullptr && row->value ? *row->value : std::string();
}

void setDebugLevel(dbdom*, const char* value) {
  storeValue("debuglevel", value);
  debugLevelValue = static_cast<int>(numberOf(value));
  logLevelValue = std::clamp(debugLevelValue - 1, 0, 4);
  netLevelValue = std::max(debugLevelValue - 3, 0);
  setServerDebugLevel(debugLevelValue);
  wire::setNetTraceLevel(netLevelValue);
}

void setWriteDelay(dbdom* d, const char* value) {
  storeValue("writedelay", value);
  if (d != nullptr) setwritedelay(d, delayOf(value));
}

void setBackoffTime(dbdom* d, const char* value) {
  storeValue("backofftime", value);
  if (d != nullptr) setdbdombackoff(d, delayOf(value));
}

void setCheckInterval(dbdom*, const char* value) {
  storeValue("checkinterval", value);
  checkIntervalValue = checkIntervalOf(value);
}

void setAlarmInterval(dbdom*, const char* value) {
  storeValue("alarminterval", value);
  alarmIntervalValue = static_cast<int>(numberOf(value));
}

void setRemoteInterval(dbdom*, const char* value) {
  storeValue("remotedbupdateinterval", value);
  remoteIntervalValue = intervalOf(value, kMinRemoteInterval);
}

// Rows whose value is only read back through a getter (or not at all).
template <const char* kName>
void setTextOnly(dbdom*, const char* value) {
  storeValue(kName, value);
}

constexpr char kTruncateLog[] = "truncatelog";
constexpr char kWriteFailCutoff[] = "writefailcutoff";
constexpr char kWriteFailMax[] = "writefailmax";
constexpr char kWritePendingMax[] = "writependingmax";
constexpr char kWriteTimeout[] = "writetimeout";
constexpr char kMaxMsgLen[] = "maxmsglen";
constexpr char kMailerHost[] = "mailerhost";
constexpr char kMailerCmd[] = "mailercmd";
constexpr char kMailerOpts[] = "maileropts";
constexpr char kMailerDelimiter[] = "mailerdelimiter";
constexpr char kInetRange[] = "inetRange";
constexpr char kMaxClientThreads[] = "maxClientThreads";
constexpr char kThreadTimeout[] = "threadTimeout";

struct DefaultRow {
  const char* name;
  const char* value;
  std::int32_t type;
  OptionSetter setter;
};

constexpr DefaultRow kDefaults[SERVER_OPTION_COUNT] = {
    {"debuglevel", "0", OPTION_INT, setDebugLevel},
    {"writedelay", "900", OPTION_INT, setWriteDelay},
    {"backofftime", "1800", OPTION_INT, setBackoffTime},
    {"checkinterval", "900", OPTION_INT, setCheckInterval},  // held to 1..86400
    {kTruncateLog, "True", OPTION_BOOL, setTextOnly<kTruncateLog>},
    {kWriteFailCutoff, "75", OPTION_INT, setTextOnly<kWriteFailCutoff>},
    {kWriteFailMax, "3", OPTION_INT, setTextOnly<kWriteFailMax>},
    {"alarminterval", "6", OPTION_INT, setAlarmInterval},  // read as 6 at least
    {kWritePendingMax, "10", OPTION_INT, setTextOnly<kWritePendingMax>},
    {kWriteTimeout, "3000", OPTION_INT, setTextOnly<kWriteTimeout>},
    {kMaxMsgLen, "8192", OPTION_INT, setTextOnly<kMaxMsgLen>},
    {kMailerHost, "localhost", OPTION_STRING, setTextOnly<kMailerHost>},
    {kMailerCmd, "/usr/lib/sendmail", OPTION_STRING, setTextOnly<kMailerCmd>},
    {kMailerOpts, "-t", OPTION_STRING, setTextOnly<kMailerOpts>},
    {kMailerDelimiter, " ", OPTION_STRING, setTextOnly<kMailerDelimiter>},
    {kInetRange, "", OPTION_STRING, setTextOnly<kInetRange>},
    {kMaxClientThreads, "0", OPTION_INT, setTextOnly<kMaxClientThreads>},
    {kThreadTimeout, "300", OPTION_INT, setTextOnly<kThreadTimeout>},
    {"remotedbupdateinterval", "14400", OPTION_INT, setRemoteInterval},  // held to 2..86400
};

std::array<OptionEntry, SERVER_OPTION_COUNT> defaultTable() {
  std::array<OptionEntry, SERVER_OPTION_COUNT> rows;
  for (int i = 0; i < SERVER_OPTION_COUNT; ++i) {
    rows[i].name = kDefaults[i].name;
    rows[i].value = kDefaults[i].value;
    rows[i].type = kDefaults[i].type;
    rows[i].setter = kDefaults[i].setter;
  }
  return rows;
}

std::array<OptionEntry, SERVER_OPTION_COUNT>& table() {
  static std::array<OptionEntry, SERVER_OPTION_COUNT> rows = defaultTable();
  return rows;
}

}  // namespace

int checkIntervalOf(const char* value) { return intervalOf(value, kMinCheckInterval); }

std::span<OptionEntry> serverOptions() { return table(); }

void applyServerOptions(dbdom* served) {
  for (OptionEntry& row : serverOptions()) {
    if (row.setter == nullptr) continue;
    // The setter replaces the row's text; it gets its own copy to read from.
    const std::string value = row.value.value_or("");
    row.setter(served, value.c_str());
  }
}

int readServerOptions(dbdom* served) {
  int changed = 0;
  const int lines =
      ReloadOptionsFile(DbPaths::get().serverOpts, serverOptions(), &optionsStamp, &changed);
  if (lines < 0) return -1;
  if (!changed) return 0;
  applyServerOptions(served);
  return 1;
}

void forgetServerOptionsStamp() { optionsStamp = FileStamp{}; }

int loadServerOptions(dbdom* served) {
  const int read = readServerOptions(served);
  if (read != 1) applyServerOptions(served);
  return read;
}

int debuglevel() { return debugLevelValue; }
int serverLogLevel() { return logLevelValue; }
int netDebugLevel() { return netLevelValue; }
int checkinterval() { return checkIntervalValue; }
int alarminterval() { return std::max(alarmIntervalValue, kMinAlarmInterval); }
int remotedbupdateinterval() { return remoteIntervalValue; }
bool truncatelog() { return IsTrue(rowText(kTruncateLog).c_str()) != 0; }

int writetimeout() {
  const int n = rowNumber(kWriteTimeout);
  return n > 0 ? n : kDefaultWriteTimeout;
}

int maxmsglen() {
  const int n = rowNumber(kMaxMsgLen);
  return n > 0 ? n : kDefaultMaxMsgLen;
}

std::string inetRange() { return rowText(kInetRange); }

int maxClientThreads() {
  if (workerThreads >= 0) return workerThreads;
  if (!serverOptionsLoaded()) return 0;
  int threads = rowNumber(kMaxClientThreads) > 0 ? 20 : 1;
  const std::int32_t sockets = serverMaxSockets();
  if (sockets >= 2) threads = std::min(threads, static_cast<int>(sockets));
  workerThreads = threads;
  return workerThreads;
}

int threadTimeout() {
  if (threadTimeoutValue > 0) return threadTimeoutValue;
  const int n = rowNumber(kThreadTimeout);
  if (n > 0) threadTimeoutValue = n;
  return n;
}

std::string getMailerCmd() { return rowText(kMailerCmd); }
std::string getMailerOpts() { return rowText(kMailerOpts); }
std::string getMailerDelimiter() { return rowText(kMailerDelimiter); }

void resetServerOptionsForTesting() {
  table() = defaultTable();
  debugLevelValue = 0;
  logLevelValue = 0;
  netLevelValue = 0;
  setServerDebugLevel(0);
  wire::setNetTraceLevel(0);
  checkIntervalValue = kBuiltInCheckInterval;
  alarmIntervalValue = kBuiltInAlarmInterval;
  remoteIntervalValue = kBuiltInRemoteInterval;
  workerThreads = -1;
  threadTimeoutValue = 0;
  optionsStamp = FileStamp{};
}

}  // namespace tallro::server
