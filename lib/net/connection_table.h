// The connection table of a program that serves TCP clients from one select()
// loop: the calendar server's and the web agent's, one table per process.
//
// A slot holds one client connection (its socket, its network buffer, its
// times and peer address, the per-connection change flags) or is free (fd -1).
// Slots 0 .. slotsInUse()-1 are scanned; a new connection takes the lowest
// free one among them, else the next one, never more than the table's slot
// limit. The listening socket is kept beside the slots (listener.h). A socket
// is counted as open only once it holds a slot: a socket that finds none is
// closed at once.
//
// The server keeps more per connection than the web agent does (the protocol
// seen, the framing of the message being read, the proof of the site key);
// those fields stay at their reset values in the web agent.
#pragma once

#include <sys/select.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net_buf.h"

namespace tallro {

inline constexpr int CONN_TABLE_SIZE = 256;
// At most this many connections are open at once.
inline constexpr int CONN_MAX_OPEN = 255;
// Characters of a peer's dotted address a slot keeps.
inline constexpr std::size_t PEER_ADDRESS_MAX = 31;

// The protocol seen on a connection's first bytes (the server tells them apart).
inline constexpr std::int32_t MODE_UNKNOWN = 0;
inline constexpr std::int32_t MODE_NATIVE = 'S';
inline constexpr std::int32_t MODE_HTTP = 'H';

// The lists a client may hold a current copy of, named by these bits: the
// change flags of a slot.
inline constexpr int CACHE_USERS = 1;
inline constexpr int CACHE_GROUPS = 2;
inline constexpr int CACHE_DAT = 4;
inline constexpr int CACHE_DELETE = 8;
inline constexpr int CACHE_MAIL = 16;
inline constexpr int CACHE_DOMAINS = 32;

// Frees a buffer of the table (or of the server's busy watchdog) directly.
struct SlotBufferDeleter {
  void operator()(NetBuf* buf) const;
};

struct ConnSlot {
  std::int32_t fd = -1;                 // the socket; -1 = free slot
  std::int32_t mode = MODE_UNKNOWN;     // MODE_NATIVE, MODE_HTTP or not yet known
  std::int32_t busy = 0;                // served by a worker thread (never, threads off)
  std::int64_t lastIoTime = INT32_MIN;  // seconds; registration, last completed request
  std::unique_ptr<NetBuf, SlotBufferDeleter> buffer;  // null while the slot has none
  std::uint8_t netErrors = 0;                         // messages in a row that failed to parse
  std::uint8_t usersFlag = 0;                         // 1 = the client holds the current list
  std::uint8_t groupsFlag = 0;
  std::uint8_t datFlag = 0;
  std::uint8_t deleteFlag = 0;
  std::uint8_t mailFlag = 0;
  std::uint8_t domainsFlag = 0;
  std::int64_t connectTime = INT32_MIN;  // seconds; the registration
  std::int32_t lastRequest = 0;          // code of the last request served without error
  std::int32_t requestCount = 0;         // requests served without error
  std::uint8_t peerMajor = 0;            // client's protocol version, from its first message
  std::uint8_t peerMinor = 0;
  std::int32_t writePending = 0;  // 1 while a reply is only partly written
  std::string peerAddress;        // dotted address, at most PEER_ADDRESS_MAX characters
  std::int32_t proven = 0;        // 1 once the peer proved the site key (set by the dispatcher)

  // Framing of the message being read; the bytes live in the buffer's data area.
  std::uint32_t announced = 0;        // total length from its header; 0 = not known yet
  std::size_t received = 0;           // bytes of it in the data area
  std::vector<std::uint8_t> carried;  // bytes read past its end: the next message's start
  std::int32_t closeWhenServed = 0;   // a close asked for while its handler ran
};

struct ConnTable {
  std::array<ConnSlot, CONN_TABLE_SIZE> slots;
  int listener = -1;              // the listening socket; -1 while there is none
  int highest = -1;               // highest descriptor in use, for select()
  int open = 0;                   // open connections
  int inUse = 0;                  // slots 0 .. inUse-1 are scanned
  int slotLimit = CONN_MAX_OPEN;  // slots that may be taken at most
  ConnSlot* serving = nullptr;    // the slot whose message is being handled, never evicted
};

// The process's table.
ConnTable& connTable();

// A slot's per-connection state back to that of a new connection; its buffer
// is rewound and kept when `keepBuffer`, else freed.
void resetSlot(ConnSlot* slot, int keepBuffer);
// Every slot free and reset, its buffer freed, the counts back to none;
// sockets still open are closed first. The listener stays.
void resetAllSlots();
// Gives `fd` a slot (the lowest free one, or the next one up to the slot
// limit), reset (a new buffer of 8192-byte I/O chunks unless `keepBuffer`),
// with both times now and the peer's address (may be null), and counts it
// open. Null when the table is full: then "tallrod: ran out of sockets %d" is
// logged and the socket closed.
ConnSlot* registerConnection(int fd, int keepBuffer, const char* peer);
// Closes the slot's socket and frees the slot (its buffer too unless
// `keepBuffer`): one open connection less. Nothing for a free slot.
void closeSlotSocket(ConnSlot* slot, int keepBuffer);
// closeSlotSocket, with the debug line "closing connection %d from %s".
void closeConnection(ConnSlot* slot, int keepBuffer);
// The slot in use with that descriptor, or null.
ConnSlot* findConnection(int fd);
// The open connection with the oldest last I/O time (the lowest slot on
// equal times), never the slot being served nor a busy one; null when none.
ConnSlot* leastRecentConnection();
// Closes up to n of the least recent connections, oldest first: how many.
int closeLeastRecent(int n, int keepBuffer);
// The highest descriptor in use (the listener and every slot), -1 for none.
int highestSocket();
// The table's highest descriptor again, after a socket was added or closed.
void noteSocketsChanged();
void setPeerAddress(ConnSlot* slot, const char* address);

// The table: slot i (0..255, else null), the slots scanned, the open
// connections, the slot being served (or null).
ConnSlot* connectionSlot(int index);
int slotsInUse();
int openConnectionCount();
ConnSlot* servingConnection();

// A worker thread's claim on a slot, read and written atomically.
int slotBusy(const ConnSlot* slot);
void setSlotBusy(ConnSlot* slot, int busy);

// The change flags. 1 when the slot's flag for that list is set (1 for a
// bit that names no list).
int testConnectionFlag(const ConnSlot* slot, int bit);
// Sets the slot's flag for that list (a bit that names no list: nothing).
void setConnectionFlags(ConnSlot* slot, int bit);
// Clears that list's flag on every slot in use; CACHE_USERS clears the users,
// groups, dat, mail and delete flags together (they name users by id).
void clearConnectionFlag(int bit);

// Adds to `to` every socket of the table (the listener and the slots) that is
// in `from`.
void copyWatchedSockets(const fd_set* from, fd_set* to);

}  // namespace tallro
