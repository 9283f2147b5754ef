#include "store/user_sets.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"

namespace tallro {
namespace {

constexpr std::size_t wordsFor(unsigned bits) { return (bits + 15) / 16; }

bool isEmptySet(const UserSet* s) { return s == nullptr || s->count == 0; }

std::size_t wordCount(const UserSet* s) { return isEmptySet(s) ? 0 : s->words.size(); }

void putU16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v & 0xff));
}

std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Bytes of the bits form for a count of n.
int wireSize(unsigned n) { return static_cast<int>(2 + 2 * wordsFor(n)); }

}  // namespace

int testbit(const UserSet* a, int i) {
  if (isEmptySet(a) || i < 0 || i >= a->count) return 0;
  return (a->words[i / 16] >> (i % 16)) & 1;
}

void setbit(UserSet* a, int i) {
  if (i < 0 || i >= USERSET_MAX_INDEX) return;
  if (i >= a->count) resizebits(a, static_cast<std::uint16_t>(i + 1));
  a->words[i / 16] |= static_cast<std::uint16_t>(1u << (i % 16));
}

void clearbit(UserSet* a, int i) {
  if (i < 0 || i >= USERSET_MAX_INDEX) return;
  if (i >= a->count) resizebits(a, static_cast<std::uint16_t>(i + 1));
  a->words[i / 16] &= static_cast<std::uint16_t>(~(1u << (i % 16)));
}

int nbits(const UserSet* a) { return a == nullptr ? 0 : a->count; }

int countbits(const UserSet* a) {
  int n = 0;
  for (std::size_t i = 0; i < wordCount(a); ++i) n += std::popcount(a->words[i]);
  return n;
}

int overlapbits(const UserSet* a, const UserSet* b) {
  std::size_t common = std::min(wordCount(a), wordCount(b));
  for (std::size_t i = 0; i < common; ++i) {
    if (a->words[i] & b->words[i]) return 1;
  }
  return 0;
}

int containsbits(const UserSet* a, const UserSet* b) {
  std::size_t aw = wordCount(a);
  std::size_t bw = wordCount(b);
  std::size_t common = std::min(aw, bw);
  for (std::size_t i = 0; i < common; ++i) {
    if ((b->words[i] & a->words[i]) != b->words[i]) return 0;
  }
  for (std::size_t i = common; i < bw; ++i) {
    if (b->words[i] != 0) return 0;
  }
  return 1;
}

int subsetbits(const UserSet* a, const UserSet* b) { return containsbits(b, a); }

int diffbits(const UserSet* a, const UserSet* b) {
  return containsbits(a, b) && containsbits(b, a) ? 0 : 1;
}

void andbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(a) || isEmptySet(b)) {
    freebits(a);
    return;
  }
  if (a == b) return;
  std::uint16_t smaller = std::min(a->count, b->count);
  for (std::size_t i = 0; i < wordsFor(smaller); ++i) a->words[i] &= b->words[i];
  resizebits(a, smaller);
}

void andnotbits(UserSet* a, const UserSet* b) {
  std::size_t common = std::min(wordCount(a), wordCount(b));
  for (std::size_t i = 0; i < common; ++i) {
    a->words[i] &= static_cast<std::uint16_t>(~b->words[i]);
  }
}

void orbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(b) || a == b) return;
  if (b->count > a->count) resizebits(a, b->count);
  for (std::size_t i = 0; i < b->words.size(); ++i) a->words[i] |= b->words[i];
}

void xorbits(UserSet* a, const UserSet* b) {
  if (isEmptySet(b)) return;
  if (a == b) {
    std::fill(a->words.begin(), a->words.end(), 0);
    return;
  }
  if (b->count > a->count) resizebits(a, b->count);
  for (std::size_t i = 0; i < b->words.size(); ++i) a->words[i] ^= b->words[i];
}

void copybits(UserSet* a, const UserSet* b) {
  if (a == b) return;
  if (isEmptySet(b)) {
    freebits(a);
    return;
  }
  allocbits(a, b->words.size());
  std::copy(b->words.begin(), b->words.end(), a->words.begin());
  a->count = b->count;
}

void freebits(UserSet* a) {
  a->count = 0;
  std::vector<std::uint16_t>().swap(a->words);
}

UserSet* resizebits(UserSet* a, std::uint16_t n) {
  if (n == 0) {
    freebits(a);
    return nullptr;
  }
  std::size_t words = wordsFor(n);
  if (words != a->words.size()) allocbits(a, words);
  if (n < a->count && n % 16 != 0) {
    a->words[words - 1] &= static_cast<std::uint16_t>((1u << (n % 16)) - 1);
  }
  a->count = n;
  return a;
}

void allocbits(UserSet* a, std::size_t words) {
  try {
    a->words.resize(words);
  } catch (const std::bad_alloc&) {
    OutOfMem("allocbits");
  }
}

int writenetbits(std::vector<std::uint8_t>* out, const UserSet* a) {
  unsigned n = isEmptySet(a) ? 0 : a->count;
  if (n == 0) {
    out->insert(out->end(), 4, 0);
    return 4;
  }
  if (n > USERSET_WIRE_MAX_BITS) {
    // A larger capacity is harmless as long as no member lies beyond the form.
    for (std::size_t i = wordsFor(USERSET_WIRE_MAX_BITS); i < a->words.size(); ++i) {
      if (a->words[i] != 0) {
        logprintf("writenetbits: nbytes too large %d\n", wireSize(n));
        return -1;
      }
    }
    n = USERSET_WIRE_MAX_BITS;
  }
  out->reserve(out->size() + static_cast<std::size_t>(wireSize(n)));
  putU16(out, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < wordsFor(n); ++i) putU16(out, a->words[i]);
  return wireSize(n);
}

int readnetbits(const std::uint8_t* data, std::size_t available, UserSet* a) {
  if (available < 4) return -1;  // even the empty form takes four bytes
  unsigned n = getU16(data);
  if (n == 0) return 4;
  if ((n & 0x8000) != 0 || n > USERSET_WIRE_MAX_BITS) {
    logprintf("readnetbits: nbytes too large %d\n", wireSize(n));
    return 4;
  }
  int size = wireSize(n);
  if (available < static_cast<std::size_t>(size)) return -1;
  resizebits(a, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < wordsFor(n); ++i) a->words[i] = getU16(data + 2 + 2 * i);
  // A sender's stray bits past the count would turn into phantom members.
  if (n % 16 != 0) a->words.back() &= static_cast<std::uint16_t>((1u << (n % 16)) - 1);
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
  return countbits(all) > 0 && !diffbits(a, all) ? 1 : 0;
}

int writenetchars(std::vector<std::uint8_t>* out, const UserSet* a) {
  if (isEmptySet(a)) {
    out->insert(out->end(), 4, 0);
    return 4;
  }
  std::string text = "`";
  if (isallusers(a)) {
    text += ALL_USERS_NAME;
    text += '`';
  } else {
    const int bits = nbits(a);
    for (int i = 0; i < bits; ++i) {
      if (!testbit(a, i)) continue;
      const char* name = usernamebyid(i);
      if (name == nullptr) continue;
      text += name;
      text += '`';
    }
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

int readnetchars(const std::uint8_t* data, std::size_t available, UserSet* a) {
  if (available < 4) return -1;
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
  const std::size_t size = strnlen(text, static_cast<std::size_t>(length) - 4);
  std::size_t open = std::string_view(text, size).find('`');
  std::string name;
  while (open != std::string_view::npos) {
    std::size_t close = std::string_view(text, size).find('`', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) {
      name.assign(text + open + 1, close - open - 1);
      addnametoset(a, name.c_str());
    }
    open = close;
  }
  return length;
}

int writenetset(std::vector<std::uint8_t>* out, const UserSet* a, int names) {
  return names ? writenetchars(out, a) : writenetbits(out, a);
}

int readnetset(const std::uint8_t* data, std::size_t available, UserSet* a, int names) {
  return names ? readnetchars(data, available, a) : readnetbits(data, available, a);
}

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
