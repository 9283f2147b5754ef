// A table of rows of four strings (a unique key and three columns) addressed by
// row number, with a hash index on the key. A row's number never changes for
// the life of the table: the user name tables take it as the user id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "runtime/hash_table.h"

namespace tallro {

// Bucket count that initstrxtab takes for 0.
inline constexpr std::uint32_t STRX_DEFAULT_BUCKETS = 128;
// Below this many rows a lookup scans the keys instead of asking the index.
inline constexpr std::int32_t STRX_SCAN_ROWS = 8;

// Create with initstrxtab, operate with the strx* functions below.
struct StringIndexTable {
  struct Row {
    std::string name;  // the key
    std::string col1, col2, col3;
  };
  // Rows by number. A deque never moves its elements, so the index can point
  // at the key strings held here.
  std::deque<Row> rows;
  std::unique_ptr<HashTable> index;  // key text -> row number; default -1

  std::int32_t count() const { return static_cast<std::int32_t>(rows.size()); }

  StringIndexTable() = default;
  StringIndexTable(const StringIndexTable&) = delete;
  StringIndexTable& operator=(const StringIndexTable&) = delete;

  // Tables are allocated through memalloc; a failure is fatal and named "initstrxtab".
  static void* operator new(std::size_t size);
  static void operator delete(void* block);
};

// A new empty table whose index has nbuckets buckets (0 means 128), placed
// by strxhash. Past 256 rows and as many as its buckets, the index moves to
// more buckets (a power of two, at least twice the rows) and a hash of every
// byte's place.
std::unique_ptr<StringIndexTable> initstrxtab(std::uint32_t nbuckets);

// Frees the index, every string and the table.
void freestrxtab(std::unique_ptr<StringIndexTable> table);

// The row of the key, or -1 (also for a null table or key). Keys compare with
// exact case.
std::int32_t strxlookup(const StringIndexTable* table, const char* key);

// The row of the key, adding a row with three empty columns when it is missing.
// -1 for a null table or key.
std::int32_t strxenter(StringIndexTable* table, const char* key);

// The row of the key, adding a row with the given columns (null = empty) when
// it is missing; an existing row keeps its columns. -1 for a null table or key.
std::int32_t strxentercols(StringIndexTable* table, const char* key, const char* col1,
                           const char* col2, const char* col3);

// Appends a row without looking for the key and returns its number; the caller
// must have found the key missing. -1 for a null table or key.
std::int32_t strxadd(StringIndexTable* table, const char* key, const char* col1, const char* col2,
                     const char* col3);

// A row's key or column text, valid for the life of the table; null for a null
// table or a row outside 0..count-1.
const char* strxname(const StringIndexTable* table, std::int32_t row);
const char* strxcol1(const StringIndexTable* table, std::int32_t row);
const char* strxcol2(const StringIndexTable* table, std::int32_t row);
const char* strxcol3(const StringIndexTable* table, std::int32_t row);

// The index's hash: the byte sum of the key modulo 256 (0 for null), reduced to
// the bucket count.
std::uint32_t strxhash(const char* key, std::uint32_t nbuckets);

}  // namespace tallro
