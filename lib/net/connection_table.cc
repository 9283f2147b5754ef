/*
 * Tracks the client sockets of the process in one fixed table. registerConnection claims a slot,
 * and closeConnection logs and hands over to closeSlotSocket, which frees it; both go through
 * resetSlot so that no client inherits another's state. Every change of sockets must also update
 * `open` and `highest`. A negative `fd` marks a free slot, and `inUse` grows until resetAllSlots
 * sets it back. Only `busy` is accessed atomically; no lock guards the other fields here.
 */
#include "net/connection_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"

namespace tallro {
namespace {

// I/O chunk of the buffer a slot of the web agent gets with its connection.
constexpr std::uint16_t kSlotChunk = 8192;

// Matches exactly one bit; a combination such as CACHE_USERS | CACHE_GROUPS gives null.
std::uint8_t* flagOf(ConnSlot* slot, int bit) {
  switch (bit) {
    case CACHE_USERS:
      return &slot->usersFlag;
    case CACHE_GROUPS:
      return &slot->groupsFlag;
    case CACHE_DAT:
      return &slot->datFlag;
    case CACHE_DELETE:
      return &slot->deleteFlag;
    case CACHE_MAIL:
      return &slot->mailFlag;
    case CACHE_DOMAINS:
      return &slot->domainsFlag;
    default:
      return nullptr;
  }
}

}  // namespace

void SlotBufferDeleter::operator()(NetBuf* buf) const { FreeNetBuf(buf); }

// The table stays at one address for the life of the process, so slot pointers remain usable,
// though a slot may since have passed to another connection.
ConnTable& connTable() {
  static ConnTable table;
  return table;
}

// Leaves `fd`, `busy` and both times alone; the caller sets those.
void resetSlot(ConnSlot* slot, int keepBuffer) {
  slot->lastRequest = 0;
  slot->netErrors = 0;
  slot->requestCount = 0;
  if (!keepBuffer) {
    slot->buffer.reset();
  } else if (NetBuf* buf = slot->buffer.get()) {
    RewindBuf(buf);
    SetBufHeld(buf, 0);
    SetPending(buf, 0);
    buf->peerMajor = 0;
    buf->peerMinor = 0;
    buf->extended = 0;
  }
  slot->usersFlag = slot->groupsFlag = slot->datFlag = 0;
  slot->deleteFlag = slot->mailFlag = slot->domainsFlag = 0;
  slot->writePending = 0;
  slot->peerAddress.clear();
  slot->peerMajor = slot->peerMinor = 0;
  slot->mode = MODE_UNKNOWN;
  slot->proven = 0;
  // Framing and carried bytes must go together, or the next client's first message would be read
  // as the rest of the previous one's.
  slot->announced = 0;
  slot->received = 0;
  slot->carried.clear();
  slot->closeWhenServed = 0;
}

void resetAllSlots() {
  ConnTable& table = connTable();
  for (int i = 0; i < table.inUse; ++i) {
    if (table.slots[i].fd >= 0) RClose(table.slots[i].fd);
  }
  const int listener = table.listener;
  // Assigning a fresh table also restores the default slot limit and clears `serving`; only the
  // listener is carried across.
  table = ConnTable{};
  table.listener = listener;
  for (ConnSlot& slot : table.slots) resetSlot(&slot, 0);
  noteSocketsChanged();
}

ConnSlot* registerConnection(int fd, int keepBuffer, const char* peer) {
  ConnTable& table = connTable();
  if (peer != nullptr) {
    debuglog("accepted connection %d from %s", fd, peer);
  } else {
    debuglog("accepted connection %d", fd);
  }
  int index = 0;
  while (index < table.inUse && table.slots[index].fd >= 0) ++index;
  // The limit matters only when the scanned range has to grow: with three slots scanned and slot 1
  // free, slot 1 is reused without consulting it.
  const int limit = std::clamp(table.slotLimit, 0, CONN_MAX_OPEN);
  if (index == table.inUse) {
    if (table.inUse >= limit) {
      logmsg("tallrod: ran out of sockets %d", limit);
      // The socket is closed here, so a caller that gets null must not use or close `fd` again.
      RClose(fd);
      return nullptr;
    }
    ++table.inUse;
  }
  ConnSlot* slot = &table.slots[index];
  resetSlot(slot, keepBuffer);
  // A slot used for the first time has no buffer even when `keepBuffer` is set.
  if (slot->buffer == nullptr) {
    slot->buffer.reset(NewNetBuf());
    slot->buffer->ioChunk = kSlotChunk;
  }
  setSlotBusy(slot, 0);
  slot->fd = fd;
  slot->connectTime = slot->lastIoTime = clockNow();
  setPeerAddress(slot, peer);
  ++table.open;
  noteSocketsChanged();
  return slot;
}

void closeSlotSocket(ConnSlot* slot, int keepBuffer) {
  // Makes a second close harmless to the count, which would otherwise drop twice.
  if (slot->fd < 0) return;
  RClose(slot->fd);
  // Must precede noteSocketsChanged, which would otherwise still count this descriptor.
  slot->fd = -1;
  resetSlot(slot, keepBuffer);
  --connTable().open;
  noteSocketsChanged();
}

void closeConnection(ConnSlot* slot, int keepBuffer) {
  if (slot->fd < 0) return;
  // The address is logged first because closing clears it.
  if (!slot->peerAddress.empty()) {
    debuglog("closing connection %d from %s", slot->fd, slot->peerAddress.c_str());
  } else {
    debuglog("closing connection %d", slot->fd);
  }
  closeSlotSocket(slot, keepBuffer);
}

ConnSlot* findConnection(int fd) {
  // Free slots hold -1, so a negative argument would otherwise match one.
  if (fd < 0) return nullptr;
  ConnTable& table = connTable();
  for (int i = 0; i < table.inUse; ++i) {
    if (table.slots[i].fd == fd) return &table.slots[i];
  }
  return nullptr;
}

ConnSlot* leastRecentConnection() {
  ConnTable& table = connTable();
  ConnSlot* oldest = nullptr;
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    // Never a connection whose request is being served, here or by a reader.
    if (slot->fd < 0 || slot == table.serving || slotBusy(slot)) continue;
    // The strict comparison keeps the lower slot on equal times.
    if (oldest == nullptr || slot->lastIoTime < oldest->lastIoTime) oldest = slot;
  }
  return oldest;
}

int closeLeastRecent(int n, int keepBuffer) {
  int closed = 0;
  for (; closed < n; ++closed) {
    ConnSlot* slot = leastRecentConnection();
    // Stops short of `n` once the remaining connections are all being served or busy.
    if (slot == nullptr) break;
    closeConnection(slot, keepBuffer);
  }
  return closed;
}

int highestSocket() {
  const ConnTable& table = connTable();
  int highest = table.listener;
  for (int i = 0; i < table.inUse; ++i) highest = std::max(highest, table.slots[i].fd);
  return highest;
}

void noteSocketsChanged() { connTable().highest = highestSocket(); }

void setPeerAddress(ConnSlot* slot, const char* address) {
  if (address == nullptr) {
    slot->peerAddress.clear();
    return;
  }
  // Reads at most 31 characters, so a longer address is cut.
  slot->peerAddress.assign(address, strnlen(address, PEER_ADDRESS_MAX));
}

// Accepts the whole array, so the slot returned may be free or not yet scanned.
ConnSlot* connectionSlot(int index) {
  if (index < 0 || index >= CONN_TABLE_SIZE) return nullptr;
  return &connTable().slots[index];
}
int slotsInUse() { return connTable().inUse; }
int openConnectionCount() { return connTable().open; }
ConnSlot* servingConnection() { return connTable().serving; }

int slotBusy(const ConnSlot* slot) {
  // atomic_ref needs a non-const object, hence the cast; the slot is only read.
  return std::atomic_ref<std::int32_t>(const_cast<ConnSlot*>(slot)->busy).load();
}

void setSlotBusy(ConnSlot* slot, int busy) {
  std::atomic_ref<std::int32_t>(slot->busy).store(busy);
}

int testConnectionFlag(const ConnSlot* slot, int bit) {
  const std::uint8_t* flag = flagOf(const_cast<ConnSlot*>(slot), bit);
  return flag == nullptr ? 1 : (*flag == 1 ? 1 : 0);
}

void setConnectionFlags(ConnSlot* slot, int bit) {
  if (std::uint8_t* flag = flagOf(slot, bit)) *flag = 1;
}

void clearConnectionFlag(int bit) {
  for (int i = 0; i < slotsInUse(); ++i) {
    ConnSlot* slot = connectionSlot(i);
    // The domains flag is left as it is.
    if (bit == CACHE_USERS) {
      slot->usersFlag = slot->groupsFlag = slot->datFlag = 0;
      slot->mailFlag = slot->deleteFlag = 0;
    } else if (std::uint8_t* flag = flagOf(slot, bit)) {
      *flag = 0;
    }
  }
}

void copyWatchedSockets(const fd_set* from, fd_set* to) {
  const ConnTable& table = connTable();
  auto copy = [&](int fd) {
    // FD_ISSET and FD_SET are undefined outside 0 to FD_SETSIZE - 1. Bits already in `to` are
    // kept, so the caller initializes it.
    if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, from)) FD_SET(fd, to);
  };
  copy(table.listener);
  for (int i = 0; i < table.inUse; ++i) copy(table.slots[i].fd);
}

}  // namespace tallro
