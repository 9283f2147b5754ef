#include "runtime/string_index_table.h"

#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"

namespace tallro {
namespace {

const char* textOf(HashWord word) { return reinterpret_cast<const char*>(word); }
HashWord wordOf(const char* text) { return reinterpret_cast<HashWord>(text); }

std::uint32_t indexHash(HashWord key, std::uint32_t nbuckets) {
  return strxhash(textOf(key), nbuckets);
}

// The hash of a grown index: FNV-1a over the key's bytes. The byte sum puts
// user1 .. user1000 into a few dozen buckets whatever their number.
std::uint32_t spreadHash(HashWord key, std::uint32_t nbuckets) {
  std::uint32_t hash = 2166136261u;
  for (const char* p = textOf(key); *p != '\0'; ++p) {
    hash ^= static_cast<std::uint8_t>(*p);
    hash *= 16777619u;
  }
  return hash % nbuckets;
}

// A small table keeps the buckets it was made with; past that, the index
// grows with the rows, to keep its chains short.
constexpr std::int32_t kGrowFromRows = 256;

void growIndex(StringIndexTable* table) {
  HashTable* index = table->index.get();
  const std::int64_t rows = table->count();
  if (rows <= kGrowFromRows || rows <= std::int64_t{index->nbuckets}) return;
  std::uint32_t buckets = 512;
  while (buckets < 2 * rows) buckets *= 2;
  hrehash(index, buckets, spreadHash);
}

int indexCompare(HashWord key, HashWord entryKey) {
  return std::strcmp(textOf(key), textOf(entryKey));
}

const StringIndexTable::Row* rowOf(const StringIndexTable* table, std::int32_t row) {
  if (table == nullptr || row < 0 || row >= table->count()) return nullptr;
  return &table->rows[static_cast<std::size_t>(row)];
}

}  // namespace

void* StringIndexTable::operator new(std::size_t size) {
  void* block = memalloc(nullptr, size);
  if (block == nullptr) OutOfMem("initstrxtab");
  return block;
}

void StringIndexTable::operator delete(void* block) { memfree(block); }

std::unique_ptr<StringIndexTable> initstrxtab(std::uint32_t nbuckets) {
  if (nbuckets == 0) nbuckets = STRX_DEFAULT_BUCKETS;
  std::unique_ptr<StringIndexTable> table(new StringIndexTable);
  table->index = hinit(nbuckets, -1, indexHash, indexCompare);
  return table;
}

void freestrxtab(std::unique_ptr<StringIndexTable> table) {
  // The index goes first: its keys point into the rows.
  if (table != nullptr) table->index.reset();
}

std::int32_t strxlookup(const StringIndexTable* table, const char* key) {
  if (table == nullptr || key == nullptr) return -1;
  if (table->count() < STRX_SCAN_ROWS) {
    for (std::int32_t row = 0; row < table->count(); ++row) {
      if (table->rows[static_cast<std::size_t>(row)].name == key) return row;
    }
    return -1;
  }
  return static_cast<std::int32_t>(hlookup(table->index.get(), wordOf(key)));
}

std::int32_t strxenter(StringIndexTable* table, const char* key) {
  return strxentercols(table, key, nullptr, nullptr, nullptr);
}

std::int32_t strxentercols(StringIndexTable* table, const char* key, const char* col1,
                           const char* col2, const char* col3) {
  std::int32_t row = strxlookup(table, key);
  if (row >= 0) return row;
  return strxadd(table, key, col1, col2, col3);
}

std::int32_t strxadd(StringIndexTable* table, const char* key, const char* col1, const char* col2,
                     const char* col3) {
  if (table == nullptr || key == nullptr) return -1;
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  std::int32_t row = table->count();
  table->rows.push_back({key, text(col1), text(col2), text(col3)});
  hadd(table->index.get(), wordOf(table->rows.back().name.c_str()), row);
  growIndex(table);
  return row;
}

const char* strxname(const StringIndexTable* table, std::int32_t row) {
  const StringIndexTable::Row* r = rowOf(table, row);
  return r != nullptr ? r->name.c_str() : nullptr;
}

const char* strxcol1(const StringIndexTable* table, std::int32_t row) {
  const StringIndexTable::Row* r = rowOf(table, row);
  return r != nullptr ? r->col1.c_str() : nullptr;
}

const char* strxcol2(const StringIndexTable* table, std::int32_t row) {
  const StringIndexTable::Row* r = rowOf(table, row);
  return r != nullptr ? r->col2.c_str() : nullptr;
}

const char* strxcol3(const StringIndexTable* table, std::int32_t row) {
  const StringIndexTable::Row* r = rowOf(table, row);
  return r != nullptr ? r->col3.c_str() : nullptr;
}

std::uint32_t strxhash(const char* key, std::uint32_t nbuckets) {
  std::uint8_t sum = 0;
  if (key != nullptr) {
    for (const char* p = key; *p != '\0'; ++p) sum = static_cast<std::uint8_t>(sum + *p);
  }
  // For 128, 64 and 32 buckets the remainder is the sum's low bits.
  auto n = static_cast<std::uint16_t>(nbuckets);
  // A count that is 0 as a 16-bit number cannot divide; the table reduces
  // the sum to its own bucket count instead.
  return n != 0 ? sum % n : sum;
}

}  // namespace tallro
