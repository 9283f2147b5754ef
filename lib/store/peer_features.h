// What the server behind a database domain understands, told by the protocol
// version it sent first; the router's marking of domains it cannot reach; and
// the word columns of a line of text.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tallro {

struct dbdom;

// 1 when the domain's server speaks protocol 1.N or later (N fixed by the
// name), or when the domain is read from local files, which support every
// feature; 0 for nullptr, for a server that has not answered yet (version
// 0.0), and for the database this process serves (it never hears from itself).
int hasProtocol12(dbdom* d);  // busy days computed by the server
int hasProtocol13(dbdom* d);  // mail sent by the server, remote user lists
int hasProtocol14(dbdom* d);
int hasProtocol15(dbdom* d);
int hasProtocol16(dbdom* d);  // text search and permission queries on the server

// Every domain record that is not connected, other than the main domain and
// the login domain, reads its users through the home domain's server from now on.
void markUnreachableDomains();

// The column (0-based byte position) at which each word of `text` starts, a
// word being a run of bytes other than blank and tab; at most `max` entries.
// When fewer than `max` were found, one more entry holds the text's length + 1.
std::vector<int> wordColumns(std::string_view text, std::size_t max);

// The index i of the first pair of neighbouring entries with
// columns[i] <= column < columns[i + 1]; columns.size() - 1 when none.
int wordAtColumn(int column, std::span<const int> columns);

}  // namespace tallro
