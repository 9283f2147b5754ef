// User sets: growable bit sets of user indices within one database domain.
//
// A UserSet is the holder itself: the "NULL" set is the one with bit count 0.
// The bit count is a capacity; a set may hold no member at all, and every
// operation but nbits and the bits wire form treats that like the empty set.
// Bits at positions count and above in the last word are always zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tallro {

// The members are held in the smallest of four forms, so that a record's sets
// cost little whatever the site's size: nothing for the empty set; inside the
// eight bytes of the holder a bit count up to 8191 with up to three members,
// or up to 48 bits; else one exact-size block of either the words or the
// sorted members, whichever is shorter. The form is invisible: every
// operation works on the bit count and the members.
class UserSet {
 public:
  UserSet() = default;
  UserSet(const UserSet& other);
  UserSet(UserSet&& other) noexcept : rep_(other.rep_) { other.rep_ = 0; }
  UserSet& operator=(const UserSet& other);
  UserSet& operator=(UserSet&& other) noexcept;
  ~UserSet() { release(); }

  // The bit capacity; 0 = the empty (NULL) set.
  std::uint16_t count() const;
  // ceil(count / 16): the words the bits form carries.
  std::size_t wordCount() const { return (static_cast<std::size_t>(count()) + 15) / 16; }
  // Word i of the bit form (member 16 * i + b is bit b); 0 at or past wordCount.
  std::uint16_t word(std::size_t i) const;
  bool test(int i) const;
  int memberCount() const;
  // Calls each(member) for every member, in ascending order.
  template <typename Each>
  void forEachMember(Each each) const;
  // Replaces the contents by `count` bits whose words are words[0 .. ceil(count / 16));
  // bits at count and above are ignored. An allocation failure is fatal.
  void assign(std::uint16_t count, const std::uint16_t* words);
  // The same from the members alone, ascending and distinct, all below count:
  // no word per sixteen users is made on the way.
  void assignMembers(std::uint16_t count, const std::uint16_t* members, std::size_t size);
  // Sets bit i (below count) in place when the form allows it; false when not.
  bool setInPlace(int i);

 private:
  struct Block;  // the out-of-line form
  void release();
  // Takes the smallest form for `members` members below n, which
  // eachMember(each) hands to each in ascending order.
  template <typename EachMember>
  void build(std::uint16_t n, std::size_t members, EachMember eachMember);
  std::uint64_t rep_ = 0;
};

// Out of line: a bit count, whether the data are sorted members, how many
// data; the data (words or members) follow the block head.
struct UserSet::Block {
  std::uint16_t count;
  std::uint16_t sparse;
  std::uint16_t size;
  std::uint16_t unused;
  std::uint16_t* data() { return reinterpret_cast<std::uint16_t*>(this + 1); }
  const std::uint16_t* data() const { return reinterpret_cast<const std::uint16_t*>(this + 1); }
};

namespace usersetform {
inline constexpr std::uint64_t TAG_MASK = 3;
inline constexpr std::uint64_t TAG_MEMBERS = 1;  // up to three members inline
inline constexpr std::uint64_t TAG_WORDS = 2;    // up to 48 bits inline
inline constexpr unsigned COUNT_SHIFT = 2;
inline constexpr std::uint64_t COUNT_MASK = 0x1fff;
inline constexpr unsigned SIZE_SHIFT = 15;
inline constexpr unsigned MEMBER_SHIFT = 17;
inline constexpr unsigned MEMBER_BITS = 13;
inline constexpr unsigned WORDS_SHIFT = 16;
}  // namespace usersetform

inline std::uint16_t UserSet::count() const {
  using namespace usersetform;
  if (rep_ == 0) return 0;
  if ((rep_ & TAG_MASK) != 0) return static_cast<std::uint16_t>((rep_ >> COUNT_SHIFT) & COUNT_MASK);
  return reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(rep_))->count;
}

template <typename Each>
void UserSet::forEachMember(Each each) const {
  using namespace usersetform;
  if (rep_ == 0) return;
  if ((rep_ & TAG_MASK) == TAG_MEMBERS) {
    const unsigned n = static_cast<unsigned>(rep_ >> SIZE_SHIFT) & 3;
    for (unsigned k = 0; k < n; ++k)
      each(static_cast<int>((rep_ >> (MEMBER_SHIFT + k * MEMBER_BITS)) & COUNT_MASK));
    return;
  }
  if ((rep_ & TAG_MASK) == TAG_WORDS) {
    for (std::uint64_t bits = rep_ >> WORDS_SHIFT; bits != 0; bits &= bits - 1)
      each(__builtin_ctzll(bits));
    return;
  }
  const Block* block = reinterpret_cast<const Block*>(static_cast<std::uintptr_t>(rep_));
  if (block->sparse) {
    for (std::uint16_t k = 0; k < block->size; ++k) each(static_cast<int>(block->data()[k]));
    return;
  }
  for (std::uint16_t w = 0; w < block->size; ++w) {
    for (unsigned bits = block->data()[w]; bits != 0; bits &= bits - 1)
      each(static_cast<int>(w * 16u + static_cast<unsigned>(__builtin_ctz(bits))));
  }
}

// The single-index operations ignore indices outside [0, USERSET_MAX_INDEX).
inline constexpr int USERSET_MAX_INDEX = 8000;
// The largest set the bits wire form carries (127 words).
inline constexpr int USERSET_WIRE_MAX_BITS = 2032;
// The longest names wire form, its length word and NUL included.
inline constexpr int USERSET_NAMES_WIRE_MAX = 30720;

// 1 when i is a member; 0 for an empty set or i outside the bit count.
int testbit(const UserSet* a, int i);
// Makes i a member, growing a to i + 1 bits when needed.
void setbit(UserSet* a, int i);
// Makes each of the n indices a member at once: as many setbit calls, with
// one rebuild of the set at most.
void setbits(UserSet* a, const int* members, std::size_t n);
// Removes i; an i at or above the bit count first grows a to i + 1 bits.
void clearbit(UserSet* a, int i);
int nbits(const UserSet* a);
int countbits(const UserSet* a);

// Queries over two sets; a null pointer is the empty set.
int overlapbits(const UserSet* a, const UserSet* b);   // share a member
int containsbits(const UserSet* a, const UserSet* b);  // every member of b is in a
int subsetbits(const UserSet* a, const UserSet* b);    // every member of a is in b
int diffbits(const UserSet* a, const UserSet* b);      // 1 when the members differ

// Operations that change only a; b may be a itself or null (the empty set).
// a keeps the members also in b and shrinks to the smaller bit count; empty
// when either is empty.
void andbits(UserSet* a, const UserSet* b);
// Removes b's members over the words both hold; a keeps its bit count.
void andnotbits(UserSet* a, const UserSet* b);
// Adds (toggles) b's members; a grows to the larger bit count.
void orbits(UserSet* a, const UserSet* b);
void xorbits(UserSet* a, const UserSet* b);
// a becomes an exact copy of b (bit count and words).
void copybits(UserSet* a, const UserSet* b);
void freebits(UserSet* a);
// Sets the bit count to n (0 frees the set); new words are zero and bits at n
// and above are cleared. Returns a, or nullptr when the set became empty.
UserSet* resizebits(UserSet* a, std::uint16_t n);

// The bits wire form: u16 bit count, then the words, all big-endian.
//
// Appends a to *out and returns the bytes written. An empty set is four zero
// bytes. A set with capacity above USERSET_WIRE_MAX_BITS is sent with its first
// USERSET_WIRE_MAX_BITS bits; one with a member at or above that index cannot
// be sent: it is logged, nothing is appended and -1 is returned.
int writenetbits(std::vector<std::uint8_t>* out, const UserSet* a);
// The bits form of a set whose bit count is at most USERSET_WIRE_MAX_BITS,
// for writers that place it themselves: its size in bytes, and the form
// stored at out (that many bytes), as writenetbits appends it.
inline std::size_t netbitsSize(const UserSet* a) {
  const unsigned n = a == nullptr ? 0 : a->count();
  return n == 0 ? 4 : 2 + 2 * ((n + 15) / 16);
}
inline void storenetbits(std::uint8_t* out, const UserSet* a) {
  const unsigned n = a == nullptr ? 0 : a->count();
  if (n == 0) {
    std::memset(out, 0, 4);
    return;
  }
  out[0] = static_cast<std::uint8_t>(n >> 8);
  out[1] = static_cast<std::uint8_t>(n);
  std::memset(out + 2, 0, 2 * ((n + 15) / 16));
  // Member m is bit m % 16 of big-endian word m / 16: the high byte comes first.
  a->forEachMember([out, n](int m) {
    if (static_cast<unsigned>(m) >= n) return;
    out[2 + 2 * (m / 16) + (m % 16 < 8 ? 1 : 0)] |= static_cast<std::uint8_t>(1u << (m % 8));
  });
}
// Reads one set from the `available` bytes at data into *a and returns the
// bytes it stands for. A zero count leaves a unchanged; an oversized count is
// logged, leaves a unchanged and stands for four bytes. Returns -1, a
// unchanged, when fewer bytes are available than the form needs.
int readnetbits(const std::uint8_t* data, std::size_t available, UserSet* a);

// The name that stands for every user of a database, as a set and as an owner.
inline constexpr const char* ALL_USERS_NAME = "__ALL__";

// 1 when a has members and they are exactly the current domain's users: the
// set that the names form and the item text write as "__ALL__".
int isallusers(const UserSet* a);

// The names form: u32 big-endian length L (these four bytes, the text and its
// NUL), then "`" and each member's user name (current domain) followed by "`".
//
// Appends a to *out and returns the bytes written. An empty (NULL) set is four
// zero bytes; a set with exactly the current domain's users is "`__ALL__`",
// unless an EachMemberScope is open. A form longer than
// USERSET_NAMES_WIRE_MAX (the most the reader takes) is logged, nothing is
// appended and -1 is returned.
int writenetchars(std::vector<std::uint8_t>* out, const UserSet* a);
// While one lives on this thread, writenetchars names each member of a set
// of all users (as "`__ALL__`" only where the names would not fit): what
// goes to another domain, whose reader would take "__ALL__" for every user
// of its own list, which need not be the writer's.
class EachMemberScope {
 public:
  EachMemberScope();
  ~EachMemberScope();
  EachMemberScope(const EachMemberScope&) = delete;
  EachMemberScope& operator=(const EachMemberScope&) = delete;
};
// Adds the users named in one names form at data to *a (names not in the
// current domain's table are skipped; "__ALL__" makes a copy of its users) and
// returns the bytes it stands for. A zero length leaves a unchanged and stands
// for four bytes. Returns -1, a unchanged, when the length is below 4 or above
// USERSET_NAMES_WIRE_MAX (logged) or more than the bytes available: the
// message cannot be followed past it. The skipped names are appended to
// *unfound when it is given.
int readnetchars(const std::uint8_t* data, std::size_t available, UserSet* a,
                 std::vector<std::string>* unfound = nullptr);
// The names form when `names` is non-zero, else the bits form.
int writenetset(std::vector<std::uint8_t>* out, const UserSet* a, int names);
int readnetset(const std::uint8_t* data, std::size_t available, UserSet* a, int names,
               std::vector<std::string>* unfound = nullptr);

// Debug output to standard output: each member's user name and ", ", then a
// line feed; nothing for an empty (NULL) set.
void printbits(const UserSet* a);

}  // namespace tallro
