/*
 * Keeps sets of user numbers in one 64-bit word and moves them to and from messages. Zero is the
 * empty set; a tagged word holds a few members or a small bit map directly; an untagged one is the
 * address of an owned block with either a sorted member list or a bit map. build alone picks the
 * form, and changes that don't fit in place widen the set in a WordBuffer and rebuild it through
 * assign. Each set has a count, its capacity in bits, which is separate from the number of its
 * members. The second half writes and reads two message forms, raw bits and user names between
 * backquotes.
 */
#include "store/user_sets.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"

namespace tallro {
namespace {

using namespace usersetform;

// Rounds up to whole 16-bit words: 48 bits take 3, 49 take 4, 0 take none.
constexpr std::size_t wordsFor(unsigned bits) { return (bits + 15) / 16; }

// Three is also the largest number the two-bit size field of the member form can hold.
constexpr unsigned kInlineMembers = 3;
// A bit map of this size still shares the 64-bit word with the tag and the count.
constexpr unsigned kInlineBits = 48;

// The words of a set, widened as asked, for the operations that change it.
// Sets up to 2048 bits stay on the stack.
class WordBuffer {
 public:
  // A null set gives zeroed words of the size asked for, which is how callers get an empty map.
  // The result is never narrower than the set itself.
  WordBuffer(const UserSet* set, std::size_t atLeast) {
    size_ = set == nullptr ? 0 : set->wordCount();
    if (atLeast > size_) size_ = atLeast;
    if (size_ > std::size(local_)) {
      try {
        heap_.assign(size_, 0);
      } catch (const std::bad_alloc&) {
        OutOfMem("userset");
      }
      words_ = heap_.data();
    } else {
      std::fill(local_, local_ + size_, 0);
    }
    // Going through the members makes the source's form irrelevant; the words must be zero before,
    // as bits are only added.
    if (set != nullptr) set->forEachMember([this](int m) { words_[m / 16] |= bit(m); });
  }
  // words_ may point into this very object's local_, so a copied buffer would point at the wrong
  // storage.
  WordBuffer(const WordBuffer&) = delete;
  WordBuffer& operator=(const WordBuffer&) = delete;

  static std::uint16_t bit(int m) { return static_cast<std::uint16_t>(1u << (m % 16)); }
  std::uint16_t* words() { return words_; }
  std::size_t size() const { return size_; }

 private:
  std::uint16_t local_[128];
  std::vector<std::uint16_t> heap_;
  std::uint16_t* words_ = local_;
  std::size_t size_ = 0;
};

// This asks for the count, not the members: after setting and clearing bit 5 in a new set, the
// count is 6 with no members, and the set is not empty in this sense.
bool isEmptySet(const UserSet* s) { return s == nullptr || s->count() == 0; }

// High byte first, whatever the machine's own order: 0x0130 becomes 01 30.
void putU16At(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Bytes of the bits form for a count of n.
int wireSize(unsigned n) { return static_cast<int>(2 + 2 * wordsFor(n)); }

}  // namespace

// Inline forms are complete in the word and copied as such. A block is duplicated, because each
// set frees its own.
UserSet::UserSet(const UserSet& other) {
  if (other.rep_ == 0 || (other.rep_ & TAG_MASK) != 0) {
    rep_ = other.rep_;
    return;
  }
  const auto* block = reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(other.rep_));
  const std::size_t bytes = sizeof(Block) + 2u * block->size;
  void* copy = std::malloc(bytes);
  if (copy == nullptr) OutOfMem("userset");
  std::memcpy(copy, block, bytes);
  rep_ = reinterpret_cast<std::uintptr_t>(copy);
}

UserSet& UserSet::operator=(const UserSet& other) {
  if (this != &other) {
    // The copy is complete before the old contents are released by the move.
    UserSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source is left empty, so the block has one owner and is freed once.
UserSet& UserSet::operator=(UserSet&& other) noexcept {
  if (this != &other) {
    release();
    rep_ = other.rep_;
    other.rep_ = 0;
  }
  return *this;
}

void UserSet::release() {
  // A nonzero word without tag bits is a block's address; malloc's alignment keeps those bits
  // clear, and the inline forms have at least one set.
  if (rep_ != 0 && (rep_ & TAG_MASK) == 0)
    std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(rep_)));
  rep_ = 0;
}

bool UserSet::test(int i) const {
  // Numbers at or past the count are simply not members. The bound also keeps the shifts and block
  // accesses below in range.
  if (rep_ == 0 || i < 0 || i >= count()) return false;
  if ((rep_ & TAG_MASK) == TAG_WORDS) return ((rep_ >> (WORDS_SHIFT + i)) & 1) != 0;
  if ((rep_ & TAG_MASK) == TAG_MEMBERS) {
    bool found = false;
    forEachMember([&found, i](int m) { found = found || m == i; });
    return found;
  }
  const auto* block = reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(rep_));
  if (block->sparse) {
    // This needs the list in ascending order, which build takes from its callers.
    return std::binary_search(block->data(), block->data() + block->size,
                              static_cast<std::uint16_t>(i));
  }
  return ((block->data()[i / 16] >> (i % 16)) & 1) != 0;
}

// Gives the set's bits 16*i to 16*i+15 whatever the form, and 0 past the end, so callers can
// combine sets of different forms and lengths word by word.
std::uint16_t UserSet::word(std::size_t i) const {
  if (rep_ == 0 || i >= wordCount()) return 0;
  if ((rep_ & TAG_MASK) == TAG_WORDS) return static_cast<std::uint16_t>(rep_ >> (WORDS_SHIFT + 16 * i));
  if ((rep_ & TAG_MASK) == 0) {
    const auto* block = reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(rep_));
    if (!block->sparse) return block->data()[i];
    // For i = 2 the search starts at the first member from 32 on and the loop stops before 48:
    // members 5, 33 and 40 give bits 1 and 8, so 0x0102.
    const std::uint16_t* first = std::lower_bound(block->data(), block->data() + block->size,
                                                  static_cast<std::uint16_t>(16 * i));
    std::uint16_t w = 0;
    for (const std::uint16_t* m = first; m != block->data() + block->size && *m < 16 * (i + 1); ++m)
      w = static_cast<std::uint16_t>(w | (1u << (*m % 16)));
    return w;
  }
  std::uint16_t w = 0;
  forEachMember([&w, i](int m) {
    if (static_cast<std::size_t>(m) / 16 == i) w = static_cast<std::uint16_t>(w | (1u << (m % 16)));
  });
  return w;
}

int UserSet::memberCount() const {
  if (rep_ == 0) return 0;
  if ((rep_ & TAG_MASK) == TAG_MEMBERS) return static_cast<int>((rep_ >> SIZE_SHIFT) & 3);
  // Counting the raw bits is right only because none is ever set past the count: assign masks the
  // last word and setInPlace checks its index. The same holds for the bit-map block below.
  if ((rep_ & TAG_MASK) == TAG_WORDS) return std::popcount(rep_ >> WORDS_SHIFT);
  const auto* block = reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(rep_));
  if (block->sparse) return block->size;
  int n = 0;
  for (std::uint16_t w = 0; w < block->size; ++w) n += std::popcount(block->data()[w]);
  return n;
}

// Works only where a bit can be set without changing form or size, that is in the two bit-map
// forms and below the count. False means that nothing was changed and the caller must rebuild,
// even if i is already a member of a list form.
bool UserSet::setInPlace(int i) {
  if (rep_ == 0 || i < 0 || i >= count()) return false;
  if ((rep_ & TAG_MASK) == TAG_WORDS) {
    rep_ |= std::uint64_t{1} << (WORDS_SHIFT + i);
    return true;
  }
  if ((rep_ & TAG_MASK) != 0) return false;
  auto* block = reinterpret_cast<Block*>(static_cast<std::uintptr_t>(rep_));
  if (block->sparse) return false;
  block->data()[i / 16] = static_cast<std::uint16_t>(block->data()[i / 16] | (1u << (i % 16)));
  return true;
}

// Stores n bits with the given members in the smallest fitting form. rep_ is overwritten, so an
// old block must be released before. eachMember has to deliver exactly the announced number of
// distinct members below n, in ascending order, as the sparse list is searched by halving.
template <typename EachMember>
void UserSet::build(std::uint16_t n, std::size_t members, EachMember eachMember) {
  const std::size_t nwords = wordsFor(n);
  // The count must fit its field in the word; a larger set gets a block even with few members.
  if (members <= kInlineMembers && n <= COUNT_MASK) {
    std::uint64_t rep = TAG_MEMBERS | std::uint64_t{n} << COUNT_SHIFT | std::uint64_t{members} << SIZE_SHIFT;
    unsigned k = 0;
    eachMember([&](std::uint16_t m) {
      rep |= std::uint64_t{m} << (MEMBER_SHIFT + k++ * MEMBER_BITS);
    });
    rep_ = rep;
    return;
  }
  if (n <= kInlineBits) {
    std::uint64_t rep = TAG_WORDS | std::uint64_t{n} << COUNT_SHIFT;
    eachMember([&](std::uint16_t m) { rep |= std::uint64_t{1} << (WORDS_SHIFT + m); });
    rep_ = rep;
    return;
  }
  // A list takes one 16-bit value per member, a map one per 16 users. For n = 1000 the map needs
  // 63 words, so up to 62 members are listed and from 63 on the map is used.
  const bool sparse = members < nwords;
  const std::size_t size = sparse ? members : nwords;
  void* memory = std::malloc(sizeof(Block) + 2 * size);
  if (memory == nullptr) OutOfMem("userset");
  auto* block = static_cast<Block*>(memory);
  block->count = n;
  block->sparse = sparse ? 1 : 0;
  block->size = static_cast<std::uint16_t>(size);
  block->unused = 0;
  std::uint16_t* data = block->data();
  if (sparse) {
    std::size_t k = 0;
    eachMember([&](std::uint16_t m) { data[k++] = m; });
  } else {
    std::fill(data, data + nwords, std::uint16_t{0});
    eachMember([&](std::uint16_t m) {
      data[m / 16] = static_cast<std::uint16_t>(data[m / 16] | (1u << (m % 16)));
    });
  }
  rep_ = reinterpret_cast<std::uintptr_t>(memory);
}

// The old block is released first, so words must not point into this set. With n = 0 they are not
// read and may be null.
void UserSet::assign(std::uint16_t n, const std::uint16_t* words) {
  release();
  if (n == 0) return;
  const std::size_t nwords = wordsFor(n);
  const unsigned tail = n % 16;
  auto wordAt = [&](std::size_t w) {
    std::uint16_t v = words[w];
    // Bits past the count are cut off: for n = 20 the second word keeps its low 4 bits. Without
    // this they would become members that test denies and memberCount counts.
    if (w + 1 == nwords && tail != 0) v = static_cast<std::uint16_t>(v & ((1u << tail) - 1));
    return v;
  };
  // The members are counted in a first pass, because build chooses the form and allocates before
  // it sees any of them.
  std::size_t members = 0;
  for (std::size_t w = 0; w < nwords; ++w)
    members += static_cast<std::size_t>(std::popcount(wordAt(w)));
  auto eachMember = [&](auto each) {
    for (std::size_t w = 0; w < nwords; ++w) {
      // bits &= bits - 1 drops the lowest set bit, so members come out in ascending order: 0x0102
      // in word 1 gives 17 and then 24.
      for (unsigned bits = wordAt(w); bits != 0; bits &= bits - 1)
        each(static_cast<std::uint16_t>(w * 16 + static_cast<unsigned>(__builtin_ctz(bits))));
    }
  };
  build(n, members, eachMember);
}

// The list is taken as it is: ascending, without repeats and below n, which the caller must
// ensure. It must not lie in this set's own block.
void UserSet::assignMembers(std::uint16_t n, const std::uint16_t* members, std::size_t size) {
  release();
  if (n == 0) return;
  build(n, size, [&](auto each) {
    for (std::size_t k = 0; k < size; ++k) each(members[k]);
  });
}

int testbit(const UserSet* a, int i) { return a != nullptr && a->test(i) ? 1 : 0; }

namespace {

// Sets or clears bit i, growing the set to i + 1 bits when needed.
void changeBit(UserSet* a, int i, bool on) {
  // An index out of range is ignored without a message.
  if (i < 0 || i >= USERSET_MAX_INDEX) return;
  if (on && a->setInPlace(i)) return;
  // A bit already in the wanted state costs no rebuild.
  if (i < a->count() && a->test(i) == on) return;
  // Clearing widens too: clearing bit 20 in a set of 10 bits leaves the same members under a count
  // of 21.
  const std::uint16_t n = std::max<std::uint16_t>(a->count(), static_cast<std::uint16_t>(i + 1));
  WordBuffer buffer(a, wordsFor(n));
  if (on) {
    buffer.words()[i / 16] |= WordBuffer::bit(i);
  } else {
    buffer.words()[i / 16] &= static_cast<std::uint16_t>(~WordBuffer::bit(i));
  }
  a->assign(n, buffer.words());
}

}  // namespace

void setbit(UserSet* a, int i) { changeBit(a, i, true); }

void setbits(UserSet* a, const int* members, std::size_t n) {
  int top = -1;
  bool placed = true;
  for (std::size_t k = 0; k < n; ++k) {
    const int i = members[k];
    if (i < 0 || i >= USERSET_MAX_INDEX) continue;
    top = std::max(top, i);
    // After the first member that doesn't fit in place no more are tried there, but top still
    // covers the whole input. Members already placed stay and are merged again below without harm.
    placed = placed && a->setInPlace(i);
  }
  if (placed || top < 0) return;
  const std::uint16_t count =
      std::max<std::uint16_t>(a->count(), static_cast<std::uint16_t>(top + 1));
  // A few names read for a record make a set of a large site: from the
  // members alone, without a word per sixteen users.
  constexpr std::size_t kFewMembers = 64;
  if (n <= kFewMembers && a->memberCount() <= static_cast<int>(kFewMembers)) {
    // Room for both sides of the test above: at most 64 members of the old set and 64 new ones.
    std::uint16_t all[2 * kFewMembers];
    std::size_t size = 0;
    a->forEachMember([&](int m) { all[size++] = static_cast<std::uint16_t>(m); });
    for (std::size_t k = 0; k < n; ++k)
      if (members[k] >= 0 && members[k] < USERSET_MAX_INDEX)
        all[size++] = static_cast<std::uint16_t>(members[k]);
    // Sorting and removing repeats gives assignMembers the ascending, distinct list it requires;
    // the input may be unordered and may name members the set already has.
    std::sort(all, all + size);
    size = static_cast<std::size_t>(std::unique(all, all + size) - all);
    a->assignMembers(count, all, size);
    return;
  }
  WordBuffer buffer(a, wordsFor(count));
  for (std::size_t k = 0; k < n; ++k) {
    const int i = members[k];
    if (i >= 0 && i < USERSET_MAX_INDEX) buffer.words()[i / 16] |= WordBuffer::bit(i);
  }
  a->assign(count, buffer.words());
}

void clearbit(UserSet* a, int i) { changeBit(a, i, false); }

// The capacity, one more than the highest number the set can hold now; countbits gives the number
// of members.
int nbits(const UserSet* a) { return a == nullptr ? 0 : a->count(); }

int countbits(const UserSet* a) { return a == nullptr ? 0 : a->memberCount(); }

int overlapbits(const UserSet* a, const UserSet* b) {
  if (isEmptySet(a) || isEmptySet(b)) return 0;
  int overlap = 0;
  // Walking the smaller set keeps the number of lookups low; the answer is the same either way.
  const UserSet* fewer = a->memberCount() <= b->memberCount() ? a : b;
  const UserSet* other = fewer == a ? b : a;
  fewer->forEachMember([&](int m) { overlap = overlap || other->test(m); });
  return overlap;
}

// True when b lies wholly in a. A b without members is contained in anything, a null a included.
int containsbits(const UserSet* a, const UserSet* b) {
  if (isEmptySet(b)) return 1;
  int contains = 1;
  b->forEachMember([&](int m) { contains = contains && a != nullptr && a->test(m); });
  return contains;
}

int subsetbits(const UserSet* a, const UserSet* b) { return containsbits(b, a); }

int diffbits(const UserSet* a, const UserSet* b) {
  // Equal sizes together with containment mean equal members. Capacities play no part: member 3 in
  // a set of 10 bits equals member 3 in one of 2000.
  return countbits(a) == countbits(b) && containsbits(a, b) ? 0 : 1;
}

void andbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(a) || isEmptySet(b)) {
    freebits(a);
    return;
  }
  if (a == b) return;
  const std::uint16_t smaller = std::min(a->count(), b->count());
  WordBuffer buffer(a, 0);
  // Only the words under the smaller count are combined; what the buffer holds beyond is cut off
  // by assign.
  for (std::size_t i = 0; i < wordsFor(smaller); ++i)
    buffer.words()[i] = static_cast<std::uint16_t>(buffer.words()[i] & b->word(i));
  a->assign(smaller, buffer.words());
}

void andnotbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(a) || isEmptySet(b)) return;
  if (a == b) {
    // Taking a set from itself removes the members but keeps the capacity, unlike freebits.
    WordBuffer none(nullptr, a->wordCount());
    a->assign(a->count(), none.words());
    return;
  }
  WordBuffer buffer(a, 0);
  b->forEachMember([&](int m) {
    // A member of b past a's count has no bit in a, and the buffer may have no word for it.
    if (m < a->count()) buffer.words()[m / 16] &= static_cast<std::uint16_t>(~WordBuffer::bit(m));
  });
  a->assign(a->count(), buffer.words());
}

namespace {

// a |= b or a ^= b over the larger bit count.
void mergeBits(UserSet* a, const UserSet* b, bool toggle) {
  // The larger count gives every member of b a word in the buffer, and neither set's capacity is
  // lost.
  const std::uint16_t n = std::max(a->count(), b->count());
  WordBuffer buffer(a, wordsFor(n));
  b->forEachMember([&](int m) {
    if (toggle) {
      buffer.words()[m / 16] ^= WordBuffer::bit(m);
    } else {
      buffer.words()[m / 16] |= WordBuffer::bit(m);
    }
  });
  a->assign(n, buffer.words());
}

}  // namespace

void orbits(UserSet* a, const UserSet* b) {
  // A null or empty b adds nothing, and a set merged with itself stays as it is.
  if (isEmptySet(b) || a == b) return;
  mergeBits(a, b, false);
}

void xorbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(b)) return;
  // Each member meets itself and disappears; the capacity stays.
  if (a == b) {
    WordBuffer none(nullptr, a->wordCount());
    a->assign(a->count(), none.words());
    return;
  }
  mergeBits(a, b, true);
}

void copybits(UserSet* a, const UserSet* b) {
  if (a == b) return;
  if (isEmptySet(b)) {
    freebits(a);
    return;
  }
  *a = *b;
}

void freebits(UserSet* a) { a->assign(0, nullptr); }

// Shrinking drops the members at or past n, since assign masks them: from 20 to 10 bits, 10 to 19
// are lost. Growing adds room only. The null returned for n = 0 stands for the freed set, not for
// a failure.
UserSet* resizebits(UserSet* a, std::uint16_t n) {
  if (n == 0) {
    freebits(a);
    return nullptr;
  }
  if (n == a->count()) return a;
  WordBuffer buffer(a, wordsFor(n));
  a->assign(n, buffer.words());
  return a;
}

int writenetbits(std::vector<std::uint8_t>* out, const UserSet* a) {
  // A set with a capacity but no members still travels as a full map of zero words; only a count
  // of 0 takes the four-byte empty form.
  unsigned n = isEmptySet(a) ? 0 : a->count();
  if (n == 0) {
    out->insert(out->end(), 4, 0);
    return 4;
  }
  if (n > USERSET_WIRE_MAX_BITS) {
    // A larger capacity is harmless as long as no member lies beyond the form.
    for (std::size_t i = wordsFor(USERSET_WIRE_MAX_BITS); i < a->wordCount(); ++i) {
      if (a->word(i) != 0) {
        logprintf("writenetbits: nbytes too large %d\n", wireSize(n));
        return -1;
      }
    }
    n = USERSET_WIRE_MAX_BITS;
  }
  // The output grows only after the size check, so a refused set leaves it unchanged. A set of 20
  // bits takes 6 bytes: two for the count and two words of two.
  const std::size_t at = out->size();
  const auto size = static_cast<std::size_t>(wireSize(n));
  out->resize(at + size);
  if (n == a->count()) {
    storenetbits(out->data() + at, a);
  } else {
    // Only the first USERSET_WIRE_MAX_BITS bits travel, under that count.
    putU16At(out->data() + at, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < wordsFor(n); ++i) putU16At(out->data() + at + 2 + 2 * i, a->word(i));
  }
  return static_cast<int>(size);
}

int readnetbits(const std::uint8_t* data, std::size_t available, UserSet* a) {
  if (available < 4) return -1;  // even the empty form takes four bytes
  unsigned n = getU16(data);
  // The empty form leaves a as it was, so the caller has to pass an empty set to read one.
  if (n == 0) return 4;
  if ((n & 0x8000) != 0 || n > USERSET_WIRE_MAX_BITS) {
    logprintf("readnetbits: nbytes too large %d\n", wireSize(n));
    return 4;
  }
  int size = wireSize(n);
  // All the words must be there before the first is read; -1 tells the caller that the data ends
  // too early.
  if (available < static_cast<std::size_t>(size)) return -1;
  std::uint16_t words[wordsFor(USERSET_WIRE_MAX_BITS)];
  for (std::size_t i = 0; i < wordsFor(n); ++i) words[i] = getU16(data + 2 + 2 * i);
  // A sender's stray bits past the count would turn into phantom members:
  // assign drops them.
  a->assign(static_cast<std::uint16_t>(n), words);
  return size;
}

namespace {

constexpr std::int64_t kNetCharsMax = USERSET_NAMES_WIRE_MAX;

void putU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

int isallusers(const UserSet* a) {
  const dbdom* d = curdbdom();
  const UserSet* all = d ? d->allUsers.get() : nullptr;
  // The test for members keeps an empty set from passing as all users when the domain has none
  // listed.
  return countbits(all) > 0 && !diffbits(a, all) ? 1 : 0;
}

namespace {
// A depth rather than a flag, so that scopes can be nested, and one for each thread, so that a
// scope affects only the messages its own thread writes.
thread_local int namesEachMember = 0;
}  // namespace

EachMemberScope::EachMemberScope() { ++namesEachMember; }
EachMemberScope::~EachMemberScope() { --namesEachMember; }

// The form is a four-byte length that includes itself, the text and a zero byte. Members ann and
// bob give the 9 characters `ann`bob` and so a length of 14. Nothing is appended when the text is
// too long.
int writenetchars(std::vector<std::uint8_t>* out, const UserSet* a) {
  if (isEmptySet(a)) {
    out->insert(out->end(), 4, 0);
    return 4;
  }
  const bool all = isallusers(a) != 0;
  std::string text = "`";
  if (!all || namesEachMember > 0) {
    const int bits = nbits(a);
    for (int i = 0; i < bits; ++i) {
      if (!testbit(a, i)) continue;
      const char* name = usernamebyid(i);
      // A number without a name cannot be sent in this form and is left out.
      if (name == nullptr) continue;
      text += name;
      text += '`';
    }
  }
  const auto fits = [&text] {
    return 4 + text.size() + 1 <= static_cast<std::size_t>(kNetCharsMax);
  };
  // The full set shrinks to the single name for everybody, unless a scope asks for each member;
  // even then it falls back to that name when the list would be too long. A partial set has no
  // such way out.
  if (all && (namesEachMember == 0 || !fits())) {
    text = "`";
    text += ALL_USERS_NAME;
    text += '`';
  }
  const std::size_t length = 4 + text.size() + 1;
  // The reader refuses a longer form; sent anyway, it would be read only up
  // to its length word and the rest of the message taken for what follows.
  if (length > static_cast<std::size_t>(kNetCharsMax)) {
    logprintf("writenetchars: nbytes too large %lld\n", static_cast<long long>(length));
    return -1;
  }
  putU32(out, static_cast<std::uint32_t>(length));
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
  return static_cast<int>(length);
}

// Names are added to what a already holds. The return value is the whole form's length, also when
// some names were unknown, so that the caller can go on behind it.
int readnetchars(const std::uint8_t* data, std::size_t available, UserSet* a,
                 std::vector<std::string>* unfound) {
  if (available < 4) return -1;
  // A length with its top bit set becomes negative here and is refused by the lower limit below.
  const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) << 24 |
                                                static_cast<std::uint32_t>(data[1]) << 16 |
                                                static_cast<std::uint32_t>(data[2]) << 8 | data[3]);
  if (length == 0) return 4;
  // Below 4 the length cannot even cover itself. A refused length is a
  // failure of the whole message: what follows it cannot be found.
  if (length < 4 || length > kNetCharsMax) {
    logprintf("readnetchars: nbytes too large %d\n", length);
    return -1;
  }
  if (available < static_cast<std::size_t>(length)) return -1;
  const char* text = reinterpret_cast<const char*>(data + 4);
  // The text ends at its zero byte or at the stated length, whichever comes first, so a missing
  // terminator doesn't lead past the form.
  const std::size_t size = strnlen(text, static_cast<std::size_t>(length) - 4);
  std::size_t open = std::string_view(text, size).find('`');
  std::string name;
  while (open != std::string_view::npos) {
    std::size_t close = std::string_view(text, size).find('`', open + 1);
    if (close == std::string_view::npos) break;
    // Two backquotes in a row enclose no name and are skipped.
    if (close > open + 1) {
      name.assign(text + open + 1, close - open - 1);
      if (name == ALL_USERS_NAME) {
        addnametoset(a, name.c_str());
      } else if (const std::int32_t id = receiveduserid(name.c_str()); id >= 0) {
        setbit(a, id);
      } else if (unfound != nullptr) {
        unfound->push_back(name);
      }
    }
    // The closing backquote also opens the next name, as the writer puts just one between two
    // names.
    open = close;
  }
  return length;
}

// The bytes don't tell which form they are in, so writer and reader must agree on names.
int writenetset(std::vector<std::uint8_t>* out, const UserSet* a, int names) {
  return names ? writenetchars(out, a) : writenetbits(out, a);
}

int readnetset(const std::uint8_t* data, std::size_t available, UserSet* a, int names,
               std::vector<std::string>* unfound) {
  return names ? readnetchars(data, available, a, unfound) : readnetbits(data, available, a);
}

// A null set or one with a count of 0 prints nothing; one with a capacity but no members still
// prints the line end.
void printbits(const UserSet* a) {
  if (isEmptySet(a)) return;
  const int bits = nbits(a);
  for (int i = 0; i < bits; ++i) {
    if (!testbit(a, i)) continue;
    const char* name = usernamebyid(i);
    std::printf("%s, ", name ? name : "(null)");
  }
  std::printf("\n");
}

}  // namespace tallro
