/*
 * Keeps entries in circular doubly linked lists, one per bucket, each with a head entry that marks
 * both start and end. A key goes through hbucket to its list, which findEntry scans from the head;
 * as insertion is at the head, the newest of several equal keys is met first. Lookups and changes
 * need a table made by hinit, since they use its bucket array and function pointers.
 */
#include "runtime/hash_table.h"

#include <new>
#include <utility>

#include "runtime/logging.h"
#include "runtime/memory.h"

namespace tallro {
namespace {

HashEntry* bucketHead(const HashTable* table, HashWord key) {
  return &table->buckets[hbucket(table, key)];
}

HashEntry* findEntry(const HashTable* table, HashWord key) {
  HashEntry* head = bucketHead(table, key);
  for (HashEntry* e = head->next; e != head; e = e->next) {
    if (table->compare(key, e->key) == 0) return e;
  }
  return nullptr;
}

// Works alike for the first, last or sole entry, because a neighbour may be the bucket head. e
// keeps its old links, so the caller must free it or link it anew.
void unlink(HashEntry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

// Every insertion goes through here, so all of them report a failure as "hadd".
void insertAtHead(HashTable* table, HashWord key, HashWord value) {
  auto* e = static_cast<HashEntry*>(memalloc(nullptr, sizeof(HashEntry)));
  if (e == nullptr) OutOfMem("hadd");
  HashEntry* head = bucketHead(table, key);
  e->key = key;
  e->value = value;
  e->prev = head;
  // Takes the old first entry before head->next is overwritten; in an empty bucket that is the
  // head itself, whose prev then comes to point to e.
  e->next = head->next;
  head->next->prev = e;
  head->next = e;
}

void releaseEntries(HashTable* table, const HashVisitor* freeFunction) {
  if (table->buckets == nullptr) return;
  for (std::uint32_t i = table->nbuckets; i-- > 0;) {
    HashEntry* head = &table->buckets[i];
    while (head->next != head) {
      HashEntry* e = head->next;
      unlink(e);
      if (freeFunction != nullptr && *freeFunction) (*freeFunction)(e->key, e->value);
      memfree(e);
    }
  }
}

}  // namespace

void* HashTable::operator new(std::size_t size) {
  void* block = memalloc(nullptr, size);
  if (block == nullptr) OutOfMem("hinit");
  return block;
}

void HashTable::operator delete(void* block) { memfree(block); }

HashTable::~HashTable() {
  releaseEntries(this, nullptr);
  memfree(buckets);
}

std::unique_ptr<HashTable> hinit(std::uint32_t nbuckets, HashWord defaultValue, HashFunction hash,
                                 CompareFunction compare) {
  // No bucket at all would make every bucket number a division by zero.
  if (nbuckets == 0) nbuckets = 1;
  std::unique_ptr<HashTable> table(new HashTable);
  auto* heads = static_cast<HashEntry*>(memalloc(nullptr, sizeof(HashEntry) * nbuckets));
  if (heads == nullptr) OutOfMem("hinit");
  for (std::uint32_t i = 0; i < nbuckets; ++i) {
    heads[i].next = heads[i].prev = &heads[i];
    heads[i].key = heads[i].value = 0;
  }
  table->nbuckets = nbuckets;
  table->defaultValue = defaultValue;
  table->hash = hash;
  table->compare = compare;
  table->buckets = heads;
  return table;
}

void hfree(std::unique_ptr<HashTable> table, const HashVisitor& freeFunction) {
  if (table == nullptr) return;
  // Leaves the lists empty; the destructor, run when the table parameter goes, then finds no
  // entries and frees the bucket array.
  releaseEntries(table.get(), &freeFunction);
}

std::uint32_t hbucket(const HashTable* table, HashWord key) {
  std::uint32_t i = table->hash(key, table->nbuckets);
  // A hash of 13 in a table of 8 buckets lands in bucket 5.
  if (i >= table->nbuckets) i %= table->nbuckets;
  return i;
}

HashWord hlookup(const HashTable* table, HashWord key) {
  const HashEntry* e = findEntry(table, key);
  return e != nullptr ? e->value : table->defaultValue;
}

void hadd(HashTable* table, HashWord key, HashWord value) { insertAtHead(table, key, value); }

HashWord hfindadd(HashTable* table, HashWord key, HashWord value) {
  if (const HashEntry* e = findEntry(table, key)) return e->value;
  insertAtHead(table, key, value);
  // A stored entry may hold this same value, so the result alone does not show whether an entry
  // was added.
  return table->defaultValue;
}

HashWord hreplace(HashTable* table, HashWord key, HashWord value) {
  if (HashEntry* e = findEntry(table, key)) return std::exchange(e->value, value);
  insertAtHead(table, key, value);
  return table->defaultValue;
}

void hdelete(HashTable* table, HashWord key) {
  if (HashEntry* e = findEntry(table, key)) {
    // An older entry with an equal key, left by hadd, is what lookups find from now on.
    unlink(e);
    memfree(e);
  }
}

void hrehash(HashTable* table, std::uint32_t nbuckets, HashFunction hash) {
  if (nbuckets == 0) nbuckets = 1;
  auto* heads = static_cast<HashEntry*>(memalloc(nullptr, sizeof(HashEntry) * nbuckets));
  if (heads == nullptr) OutOfMem("hrehash");
  for (std::uint32_t i = 0; i < nbuckets; ++i) {
    heads[i].next = heads[i].prev = &heads[i];
    heads[i].key = heads[i].value = 0;
  }
  HashEntry* old = table->buckets;
  const std::uint32_t oldCount = table->nbuckets;
  // Set before the move, because bucketHead below places entries by the table's current array,
  // count and hash.
  table->buckets = heads;
  table->nbuckets = nbuckets;
  table->hash = hash;
  // Each old bucket from its tail: put at the heads of the new buckets, the
  // entries keep their order there.
  for (std::uint32_t i = 0; i < oldCount; ++i) {
    HashEntry* head = &old[i];
    while (head->prev != head) {
      // A list A, B, C is taken as C, B, A, each put at a head, so A ends up first again.
      HashEntry* e = head->prev;
      unlink(e);
      HashEntry* to = bucketHead(table, e->key);
      e->prev = to;
      e->next = to->next;
      to->next->prev = e;
      to->next = e;
    }
  }
  memfree(old);
}

// visit must not call hrehash, which frees the bucket array this loop is still walking.
void hwalk(HashTable* table, const HashVisitor& visit) {
  for (std::uint32_t i = table->nbuckets; i-- > 0;) {
    HashEntry* head = &table->buckets[i];
    for (HashEntry* e = head->next; e != head;) {
      HashEntry* next = e->next;  // taken first: visit may delete e
      visit(e->key, e->value);
      e = next;
    }
  }
}

}  // namespace tallro
