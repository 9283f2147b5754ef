/*
 * Answers feature questions about a domain from the version bytes its server sent, flags
 * unconnected domains, and splits a text line into word columns. The hasProtocol calls share one
 * test, and wordAtColumn searches the ascending list that wordColumns builds.
 */
#include "store/peer_features.h"

#include <cstdint>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

// The version bytes are compared as the signed bytes they were on the wire.
int hasProtocolMinor(dbdom* d, int minor) {
  if (d == nullptr) return 0;
  if (isRemoteDom(d) == 0 && !isserverdb(d)) return 1;
  // A byte of 0x80 or above turns negative here and so fails both comparisons.
  const int major = static_cast<std::int8_t>(d->peerMajor);
  const int peerMinor = static_cast<std::int8_t>(d->peerMinor);
  return major >= 1 && peerMinor >= minor ? 1 : 0;
}

bool isWordSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int hasProtocol12(dbdom* d) { return hasProtocolMinor(d, 2); }
int hasProtocol13(dbdom* d) { return hasProtocolMinor(d, 3); }
int hasProtocol14(dbdom* d) { return hasProtocolMinor(d, 4); }
int hasProtocol15(dbdom* d) { return hasProtocolMinor(d, 5); }
int hasProtocol16(dbdom* d) { return hasProtocolMinor(d, 6); }

void markUnreachableDomains() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  // The list is circular and the walk ends on returning to head, so head itself is never marked.
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d->connected == 0 && d != maindbdom() && d != logindbdom()) d->usersViaHome = 1;
  }
}

std::vector<int> wordColumns(std::string_view text, std::size_t max) {
  std::vector<int> columns;
  for (std::size_t i = 0; i < text.size() && columns.size() < max; ++i) {
    if (!isWordSpace(text[i]) && (i == 0 || isWordSpace(text[i - 1]))) {
      columns.push_back(static_cast<int>(i));
    }
  }
  // "ab cd" with max 5 gives 0, 3, 6, so columns 3 to 5 fall in word 1.
  if (columns.size() < max) columns.push_back(static_cast<int>(text.size()) + 1);
  return columns;
}

int wordAtColumn(int column, std::span<const int> columns) {
  // Writing i + 1 avoids unsigned wraparound on an empty span, which yields -1.
  for (std::size_t i = 0; i + 1 < columns.size(); ++i) {
    if (columns[i] <= column && column < columns[i + 1]) return static_cast<int>(i);
  }
  return static_cast<int>(columns.size()) - 1;
}

}  // namespace tallro
