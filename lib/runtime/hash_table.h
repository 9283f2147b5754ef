// A chained hash table of word-sized keys and values. The caller supplies the
// hash and the compare function; the table owns its entries but never what the
// keys and values point to. The table never grows by itself: its owner may
// move it to more buckets (hrehash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tallro {

// A key or a value: an integer, or a pointer cast to one.
using HashWord = std::intptr_t;

// Returns a bucket number for the key; values >= nbuckets are reduced modulo nbuckets.
using HashFunction = std::uint32_t (*)(HashWord key, std::uint32_t nbuckets);
// Returns 0 when the looked-up key equals the key of an entry.
using CompareFunction = int (*)(HashWord key, HashWord entryKey);
// Called with an entry's key and value (hfree, hwalk).
using HashVisitor = std::function<void(HashWord key, HashWord value)>;

// One entry of a bucket's circular doubly linked list; a bucket head is an
// entry whose key and value are unused.
struct HashEntry {
  HashEntry* next;
  HashEntry* prev;
  HashWord key;
  HashWord value;
};

// Create with hinit, operate with the h* functions below. Destroying the table
// releases its entries without a callback (as hfree with no free function).
struct HashTable {
  std::uint32_t nbuckets = 0;
  HashWord defaultValue = 0;  // what lookups return when they find nothing
  HashFunction hash = nullptr;
  CompareFunction compare = nullptr;
  HashEntry* buckets = nullptr;  // nbuckets list heads; an empty head points to itself

  HashTable() = default;
  ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // Tables are allocated through memalloc; a failure is fatal and named "hinit".
  static void* operator new(std::size_t size);
  static void operator delete(void* block);
};

// A new table with nbuckets empty buckets (a count of 0 is taken as 1).
std::unique_ptr<HashTable> hinit(std::uint32_t nbuckets, HashWord defaultValue, HashFunction hash,
                                 CompareFunction compare);

// Releases every entry, buckets from the last to the first and each bucket in
// list order, calling freeFunction (when given) with the entry's key and value;
// then releases the table.
void hfree(std::unique_ptr<HashTable> table, const HashVisitor& freeFunction);

// The key's bucket number.
std::uint32_t hbucket(const HashTable* table, HashWord key);

// The value of the newest entry whose key compares equal, else the default value.
HashWord hlookup(const HashTable* table, HashWord key);

// Puts (key, value) at the head of its bucket without looking for the key.
void hadd(HashTable* table, HashWord key, HashWord value);

// When the key is present returns its value and changes nothing; else adds
// (key, value) and returns the default value.
HashWord hfindadd(HashTable* table, HashWord key, HashWord value);

// When the key is present replaces its value and returns the old one; else adds
// (key, value) and returns the default value.
HashWord hreplace(HashTable* table, HashWord key, HashWord value);

// Removes the newest entry whose key compares equal; the key and value are not
// released. Does nothing when there is none.
void hdelete(HashTable* table, HashWord key);

// Moves every entry to a new array of nbuckets buckets (0 is taken as 1),
// placed by `hash` from now on; entries of one key keep their order.
void hrehash(HashTable* table, std::uint32_t nbuckets, HashFunction hash);

// Calls visit for every entry, buckets from the last to the first, each from
// its head. visit may delete the entry it is given, but no other entry.
void hwalk(HashTable* table, const HashVisitor& visit);

}  // namespace tallro
