/*
 * Turns the name of a query pair into a page, field or action code, which is the key's position in
 * its array. Three hash tables, built on the first call and kept in one shared pointer, hold the
 * keys cut to a match length, and a name is cut alike before the lookup. Callers depend on the
 * order of the lookups: decodePairs asks for a field before a page, because the field "fdm" begins
 * with the page key "fd".
 */
#include "webagent/core/query_keys.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/hash_table.h"

namespace tallro::webagent {

const std::array<std::string_view, PAGE_KEY_COUNT> PAGE_KEYS = {
    "cd", "cw", "cm", "ib", "bw", "px", "gp", "fd", "sc", "PW",  "BE",
    "hp", "cr", "lh", "ed", "ep", "ea", "er", "es", "ee", "jmp", "CNL"};

// decodePairs compares these codes by range: Aev to Cev (0 to 3) lead to the editor, and Cp1 to
// Cp3 (9 to 11) are the steps a first login keeps. A key inserted before or among them shifts the
// ranges.
const std::array<std::string_view, ACTION_KEY_COUNT> ACTION_KEYS = {
    "Aev", "Dev", "Mev", "Cev", "Apu", "Dpu", "Mpu", "Msp", "Csp", "Cp1", "Cp2", "Cp3", "apt"};

const std::array<std::string_view, FIELD_KEY_COUNT> FIELD_KEYS = {
    "un",  "pun", "bun", "hn",  "dn",  "ds",  "Es",  "pw",  "epw", "ix",  "pp",  "amd", "HLP",
    "NLP", "mrd", "mrc", "mrb", "rpt", "cbn", "dow", "lan", "log", "bnv", "rdb", "tdb", "tzs",
    "ets", "SFG", "CFG", "FLG", "etl", "stm", "std", "sty", "etm", "etd", "ety", "shr", "smn",
    "sap", "ehr", "emn", "eap", "dmn", "ddy", "dyr", "dof", "rsp", "pri", "isc", "hsc", "dbn",
    "add", "au",  "hau", "sub", "su",  "hsu", "iuf", "dbf", "gpf", "avf", "ssl", "smt", "fft",
    "cft", "dfg", "hfg", "sp",  "cnp", "atl", "abd", "pfn", "hpf", "nfn", "rsm", "rsd", "rsy",
    "rem", "red", "rey", "riv", "rdy", "rfm", "rnf", "rrw", "rpf", "adf", "agf", "apf", "atg",
    "acd", "acs", "aPr", "aPw", "apr", "apw", "ara", "awa", "ars", "aws", "mod", "qst", "ibt",
    "pbu", "slu", "mon", "day", "yer", "fty", "fdm", "fdt", "fdr", "fdb", "fds", "fsl", "hix",
    "hds", "fsm", "fsd", "fsy", "fem", "fed", "fey", "sdf", "sgf", "spt", "srA", "ssA", "saA",
    "srS", "ssS", "saS", "sra", "ssa", "saa", "srs", "sss", "sas", "sob", "ssh", "ssm", "ssP",
    "seh", "sem", "seP", "psw", "opw", "npw", "vpw", "ifp", "nid", "nln", "ofd"};

namespace {

constexpr std::uint32_t kPageBuckets = 110;
constexpr std::uint32_t kFieldBuckets = 750;
constexpr std::uint32_t kActionBuckets = 65;
// Page keys match on two characters, field and action keys on three.
constexpr std::size_t kPageMatch = 2;
// A two-letter field key answers only to its exact name: "un" is found, "un1" is not.
constexpr std::size_t kFieldMatch = 3;
constexpr std::size_t kActionMatch = 3;

const char* textOf(HashWord word) { return reinterpret_cast<const char*>(word); }
HashWord wordOf(const char* text) { return reinterpret_cast<HashWord>(text); }

std::uint32_t tableHash(HashWord key, std::uint32_t buckets) {
  return keyHash(textOf(key), buckets);
}

int tableCompare(HashWord key, HashWord entryKey) {
  return std::strcmp(textOf(key), textOf(entryKey));
}

// One table: the keys as matched (cut to the match length) and their index.
struct KeyTable {
  std::unique_ptr<HashTable> index;
  std::vector<std::string> keys;  // the entries' key texts; never resized after filling
};

KeyTable makeTable(std::span<const std::string_view> keys, std::uint32_t buckets,
                   std::int32_t notFound, std::size_t match) {
  KeyTable table;
  table.index = hinit(buckets, notFound, tableHash, tableCompare);
  table.keys.reserve(keys.size());
  // The texts are all in place before hadd is handed their addresses. A short string may hold its
  // characters inside the object, so a later reallocation would leave those addresses dangling.
  for (const std::string_view key : keys) table.keys.emplace_back(key.substr(0, match));
  for (std::size_t code = 0; code < keys.size(); ++code) {
    hadd(table.index.get(), wordOf(table.keys[code].c_str()), static_cast<HashWord>(code));
  }
  return table;
}

struct KeyTables {
  KeyTable pages;
  KeyTable fields;
  KeyTable actions;
};

std::unique_ptr<KeyTables> tables;

std::int32_t lookup(const KeyTable& table, std::string_view name, std::size_t match) {
  const std::string cut(name.substr(0, match));
  // The table compares C texts: a NUL would end the name early.
  if (cut.find('\0') != std::string::npos) {
    // Otherwise "un" followed by a NUL would pass for the field "un".
    return static_cast<std::int32_t>(table.index->defaultValue);
  }
  return static_cast<std::int32_t>(hlookup(table.index.get(), wordOf(cut.c_str())));
}

}  // namespace

void buildKeyTables() {
  if (tables) return;
  auto built = std::make_unique<KeyTables>();
  built->pages = makeTable(PAGE_KEYS, kPageBuckets, PAGE_KEY_NOT_FOUND, kPageMatch);
  built->fields = makeTable(FIELD_KEYS, kFieldBuckets, FIELD_KEY_NOT_FOUND, kFieldMatch);
  built->actions = makeTable(ACTION_KEYS, kActionBuckets, ACTION_KEY_NOT_FOUND, kActionMatch);
  // Set only once all three tables are filled, so a build that throws leaves the pointer null and
  // the next call starts again.
  tables = std::move(built);
}

std::uint32_t keyHash(std::string_view text, std::uint32_t buckets) {
  if (buckets == 0) return 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The weight is the position plus 5, so the order of characters counts: "cd" gives 5 * 99 + 6
    // * 100 = 1095, which is bucket 105 of 110.
    sum += static_cast<std::int64_t>(i + 5) * static_cast<signed char>(text[i]);
  }
  // Bytes above 127 count as negative, and the remainder takes the sign of the sum: -3 with 110
  // buckets becomes 107.
  const std::int64_t remainder = sum % buckets;
  return static_cast<std::uint32_t>(remainder < 0 ? remainder + buckets : remainder);
}

std::int32_t pageKeyCode(std::string_view name) {
  buildKeyTables();
  return lookup(tables->pages, name, kPageMatch);
}

std::int32_t fieldKeyCode(std::string_view name) {
  buildKeyTables();
  return lookup(tables->fields, name, kFieldMatch);
}

// Characters after the third do not change the code; decodePairs reads the confirming C from the
// fifth itself.
std::int32_t actionKeyCode(std::string_view name) {
  buildKeyTables();
  return lookup(tables->actions, name, kActionMatch);
}

}  // namespace tallro::webagent
