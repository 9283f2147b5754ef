#include "server/dispatcher.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/client_exchange.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/proof_target.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "runtime/clock.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/random.h"
#include "runtime/thread_layer.h"
#include "server/connections.h"
#include "server/proof_nonces.h"
#include "server/request_handlers.h"
#include "server/request_stats.h"
#include "server/server_main.h"
#include "server/watchdog.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/week_file_cache.h"

namespace tallro::server {
namespace {

using namespace tallro::wire;

struct ProofState {
  std::optional<SiteKey> testKey;       // the test seam's key
  std::optional<ProofChecker> checker;  // made at start-up (openProofRecord), else on first use
  std::unique_ptr<ProofNonceFile> nonces;
  bool unrecorded = false;  // the last proof accepted could not be recorded
};

ProofState& proofState() {
  static ProofState state;
  return state;
}

// The checker of connect proofs; null when no key is held (nothing is proven).
// It starts with the nonces the server's predecessors accepted. When their
// record cannot be trusted, a predecessor may have accepted any proof dated
// up to a window past this start (a client clock ahead by up to the window),
// and the record no longer names it: every proof dated up to then is refused,
// also by the next servers. Honest clients pay for it: their fresh proofs are
// refused until the clock passes start + window, at most a window's length,
// and taken from then on; a shorter refusal would let a captured proof dated
// ahead replay. A key this start made has no predecessor's proofs at all.
ProofChecker* proofChecker() {
  ProofState& s = proofState();
  if (!s.checker) {
    const SiteKey* key = s.testKey ? &*s.testKey : serverSiteKey();
    if (key == nullptr) return nullptr;
    s.nonces = std::make_unique<ProofNonceFile>(dbpath(PROOF_NONCES_FILE));
    std::string why;
    std::optional<SeenNonces> earlier = s.nonces->load(clockNow(), &why);
    if (!earlier && !s.testKey && serverSiteKeyIsNew()) earlier.emplace();
    if (!earlier) {
      const std::int64_t until = serverStartTime() + PROOF_WINDOW_SECONDS;
      logmsg(
          "the nonces of earlier connect proofs are unknown (%s: %s): proofs dated up to %lld "
          "(the start and a window after it) are refused",
          s.nonces->path().c_str(), why.c_str(), static_cast<long long>(until));
      s.nonces->setUnknownBefore(until + 1);
    }
    ProofNonceFile* file = s.nonces.get();
    s.checker.emplace(*key, file->unknownBefore(),
                      [file](std::string_view nonce, std::int64_t when, const SeenNonces& seen) {
                        const bool kept = file->record(nonce, when, seen);
                        proofState().unrecorded = !kept;
                        return kept;
                      });
    if (earlier) {
      for (auto& [nonce, when] : *earlier) s.checker->remember(nonce, when);
    }
    // From now on the file is there, whole, and holds nothing of a line cut
    // short.
    file->rewrite(s.checker->seen());
  }
  return &*s.checker;
}

// Request 100. The proof of the site key rides as a string after the
// request's own fields: [1] the stamp and, from some clients, [2] a user id.
// A missing or wrong proof gets the connect reply with the refused flag and
// the connection is closed; a proven connection is marked in its slot.
int handleConnect(Request& r) {
  int own = r.count();
  std::string proof;
  bool hasProof = false;
  if (own >= 3 && r.stringAt(own - 1, &proof)) {
    hasProof = true;
    --own;
  }
  ProofChecker* checker = proofChecker();
  proofState().unrecorded = false;
  const std::vector<std::string> names = ownServerNames(serverSocketOffset());
  const std::vector<std::string_view> servers(names.begin(), names.end());
  if (!hasProof || checker == nullptr || !checker->accept(proof, servers, clockNow())) {
    // A proof whose nonce a restarted server would not know could be
    // replayed to it: it is refused as a wrong one is.
    logmsg("connection refused for client %d at %s: %s", r.fd, r.slot->peerAddress.c_str(),
           proofState().unrecorded ? "its proof could not be recorded"
                                   : "no valid proof of the site key");
    r.slot->proven = 0;
    ReplyGetConnection(r.db, r.buf, r.fd, SERVER_VERSION, 0);
    shutdownConnection(r.slot);
    return -GETCONN_REQ;
  }
  r.slot->proven = 1;
  if (r.int32At(1) == nullptr) return refuse(r);
  // The stamp counts only when it is the request's one field; a second INT32
  // (a user id) asks for the session whatever the stamp.
  int result = 0;
  if (own == 2 && staleStamp(r, 1, &result)) return result;
  return replied(ReplyGetConnection(r.db, r.buf, r.fd, SERVER_VERSION, 1));
}

using Handler = int (*)(Request& r);

struct Route {
  int code;
  Handler handler;
  bool ownBuffer;  // refused when the buffer is not the connection's own
};

constexpr Route kRoutes[] = {
    {GETCONN_REQ, handleConnect, false},
    {GETEVNT_REQ, handleGetEvents, true},
    {DBCHANGE_REQ, handleDbChange, true},
    {DBCHEVENT_REQ, handleDbChevent, true},
    {GETUSERS_REQ, handleGetUsers, false},
    {GETGROUPS_REQ, handleGetGroups, false},
    {GETDAT_REQ, handleGetDat, false},
    {GETDEL_REQ, handleGetNotifySet, false},
    {GETMAIL_REQ, handleGetNotifySet, false},
    {PUTDAT_REQ, handlePutDat, true},
    {PUTDEL_REQ, handlePutNotifySet, true},
    {PUTMAIL_REQ, handlePutNotifySet, true},
    {GETPOP_REQ, handleGetPopup, true},
    {PUTPOP_REQ, handlePutPopup, true},
    {GETDFALRM_REQ, handleGetDefaultAlarm, false},
    {PUTDFALRM_REQ, handlePutDefaultAlarm, true},
    {NEWPOP_REQ, handleNewPopup, true},
    {GETROLO_REQ, handleGetRolodex, true},
    {CHROLO_REQ, handleChangeRolodex, true},
    {GETDOMAIN_REQ, handleGetDomains, false},
    {GETUNF_REQ, handleGetUnfinished, true},
    {CHECKREM_REQ, handleCheckRemote, false},
    {GETHOT_REQ, handleGetHotDays, true},
    {READARR_REQ, handleReadArray, true},
    {WRITEARR_REQ, handleWriteArray, true},
    {PUTPASSWD_REQ, handlePutPassword, true},
    {PUTUNF_REQ, handlePutUnfinished, true},
    {CHKRUSERS_REQ, handleCheckRemoteUsers, false},
    {SENDMAIL_REQ, handleSendMail, false},
    {MVDIR_REQ, handleMoveDir, true},
    {MKDIR_REQ, handleMakeDir, true},
    {GETWDAY_REQ, handleGetWorkdays, true},
    {FIND_REQ, handleFind, true},
};

const Route* routeOf(int code) {
  for (const Route& route : kRoutes)
    if (route.code == code) return &route;
  return nullptr;
}

// Runs the handler of the request code under the users lock; a code without
// a handler (123, 136, anything else the parser reads) is not answered.
int runHandler(Request& r) {
  const Route* route = routeOf(r.code);
  if (route == nullptr) return 0;
  // Other clients get the busy reply while this one takes long.
  WatchdogArmed watchdog;
  HeldLock users(r.db, USERS_LOCK, false);
  if (route->ownBuffer && !r.ownBuffer()) return refuse(r);
  return route->handler(r);
}

// A message the parser found malformed: the error reply, up to
// NET_ERROR_ANSWERS in a row on one connection; after that silence until a
// message parses again, so that a broken peer cannot keep the server busy.
int brokenMessage(dbdom* db, NetBuf* buf, int fd, ConnSlot* slot, int parsed) {
  if (slot->netErrors >= NET_ERROR_ANSWERS) {
    logmsg("Too many net errors for client %d", fd);
    return -6;
  }
  ++slot->netErrors;
  const int sent = ReplyError(db, buf, fd);
  return sent == EINPROGRESS ? EINPROGRESS : parsed;
}

// A reply that could not be made: the client gets the error reply, not
// silence, which would hold it until its time-out and then make it ask again.
int unmadeReply(dbdom* db, NetBuf* buf, int fd, ConnSlot* slot, int code) {
  logmsg(
      "the reply to request %d for client %d at %s could not be made (more than %u bytes?): "
      "the error reply is sent",
      code, fd, slot->fd == fd ? slot->peerAddress.c_str() : "", MessageSendCap());
  const int sent = ReplyError(db, buf, fd);
  if (sent == EINPROGRESS) return EINPROGRESS;
  return sent == 0 ? -code : sent < 0 ? EIO : sent;
}

// Brings the weeks of the spans into the cache: a client's item naming
// someone without a row here has them read first, since they may name him (a
// user taken out, whose row went with a rebuilt users list).
void readWeeksOf(dbdom* db, const std::vector<TimeRange>& spans) {
  const WeekFileVisitor none = [](dbf*) { return 0; };
  for (const TimeRange& span : spans) walkWeekFiles(db, &span, none, 1);
}

}  // namespace

HeldLock::HeldLock(dbdom* db, int index, bool write) : lock_(db->locks[index].get()) {
  lockIfAny(lock_, write);
}
HeldLock::~HeldLock() { unlockIfAny(lock_); }

MsgField* Request::field(int i) const {
  return i >= 0 && i < count() ? &(*fields)[static_cast<std::size_t>(i)] : nullptr;
}

int Request::typeAt(int i) const {
  const MsgField* f = field(i);
  return f != nullptr ? f->type : -1;
}

const std::int32_t* Request::int32At(int i) const {
  MsgField* f = field(i);
  return f != nullptr && f->type == SUB_INT32 ? f->get<std::int32_t>() : nullptr;
}

bool Request::stringAt(int i, std::string* text) const {
  MsgField* f = field(i);
  if (f == nullptr || f->type != SUB_STRING) return false;
  const std::string* data = f->get<std::string>();
  text->assign(data != nullptr ? *data : std::string());
  if (!text->empty() && text->back() == '\0') text->pop_back();
  return true;
}

bool Request::itemAt(int i, Event** item) const {
  MsgField* f = field(i);
  if (f == nullptr) return false;
  if (f->type == SUB_NO_ITEM) {
    *item = nullptr;
    return true;
  }
  if (f->type != SUB_ITEM) return false;
  std::unique_ptr<Event>* held = f->get<std::unique_ptr<Event>>();
  *item = held != nullptr ? held->get() : nullptr;
  return true;
}

bool Request::listAt(int i, ItemList** list) const {
  MsgField* f = field(i);
  if (f == nullptr || (f->type != SUB_ITEM_LIST && f->type != SUB_NO_ITEM_LIST)) return false;
  std::unique_ptr<ItemList>* held = f->get<std::unique_ptr<ItemList>>();
  *list = f->type == SUB_ITEM_LIST && held != nullptr ? held->get() : nullptr;
  return true;
}

bool Request::ownBuffer() const { return slot->buffer.get() == buf; }

int refuse(Request& r) {
  const int sent = ReplyError(r.db, r.buf, r.fd);
  return sent == EINPROGRESS ? EINPROGRESS : -r.code;
}

int replied(int result) { return result < 0 ? REPLY_NOT_MADE : result; }

bool staleStamp(Request& r, int i, int* result) {
  const std::int32_t* stamp = r.int32At(i);
  if (stamp == nullptr || *stamp == -1 || *stamp == r.db->sessionStamp) return false;
  *result = replied(sendOobInfo(r.db, r.buf, r.fd, *stamp, r.code, r.slot));
  if (*result == 0) markOobSent(r.slot, r.buf);
  return true;
}

int cachedListReply(Request& r, int bit, int (*send)(Request& r, bool withList)) {
  const bool withList = cacheFlagValid(r.slot, bit) == 0;
  const int result = replied(send(r, withList));
  if (result == 0 && withList) setCacheFlag(r.slot, bit);
  return result;
}

int dispatchRequest(dbdom* db, NetBuf* buf, int fd) {
  CurrentDomainScope current(db);
  ConnSlot* slot = findConnection(fd);
  if (slot == nullptr) {
    logmsg("cannot find client for sock %d", fd);
    return -EIO;
  }
  const std::int64_t started = clockNow();
  int code = getMsgType(buf);
  int result = 0;
  std::vector<MsgField> fields;
  if (code >= 0) {
    countHit(code);
    if (!slot->proven && code != GETCONN_REQ) {
      // Nothing but the connect request is read from a peer that has not
      // proved the site key.
      Request r{db, buf, fd, slot, code, &fields};
      result = refuse(r);
    } else {
      result = parseMsg(db, buf, &fields,
                        [db](const std::vector<TimeRange>& spans) { readWeeksOf(db, spans); });
      if (slot->peerMajor == 0 && slot->peerMinor == 0) {
        slot->peerMajor = buf->peerMajor;
        slot->peerMinor = buf->peerMinor;
      }
      if (result == 0) {
        slot->netErrors = 0;
        Request r{db, buf, fd, slot, code, &fields};
        result = runHandler(r);
        if (result == REPLY_NOT_MADE) result = unmadeReply(db, buf, fd, slot, code);
      } else if (result == -EBADMSG || result == -EINTR) {
        // The receive loop hands over whole messages only: a message that
        // does not parse is broken as sent, and a resend would fail the same
        // way, so it gets the error reply rather than the busy reply.
        result = brokenMessage(db, buf, fd, slot, result);
      }
    }
    addRealTime(code, static_cast<std::uint32_t>(clockNow() > started ? clockNow() - started : 0));
  } else if (code == -EINTR) {
    // A whole message too short for the header of its first sub-message is
    // broken as sent, as one whose later sub-message is missing.
    result = brokenMessage(db, buf, fd, slot, -EBADMSG);
  } else {
    result = code;
  }

  if (result == 0) {
    // The connection may have been closed by its handler.
    if (slot->fd == fd) {
      slot->lastRequest = code;
      ++slot->requestCount;
      slot->writePending = 0;
    }
  } else if (result == EINPROGRESS) {
    // The receive loop marks the write as pending.
  } else if (result > 0) {
    logmsg("errno %d (%s) for client %d at %s", result, std::strerror(result), fd,
           slot->fd == fd ? slot->peerAddress.c_str() : "");
  } else if (result == -6) {
    // Already logged: the broken messages are no longer answered.
  } else if (result == -1) {
    logmsg("failed parseMsg, unknown error");
  } else if (result == -ENOENT) {
    logmsg("Invalid version number for client %d", fd);
  } else if (result == -ESRCH) {
    logmsg("Bad magic number for client %d", fd);
  } else {
    logmsg("error: %d for client %d", -result, fd);
  }
  return result;
}

std::int32_t drawSessionStamp() {
  std::uint32_t value = 0;
  for (;;) {
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
      value = static_cast<std::uint32_t>(RLrand48()) ^ static_cast<std::uint32_t>(clockNow());
    value &= 0x7fffffffu;
    if (value != 0) return static_cast<std::int32_t>(value);
  }
}

void openProofRecord() { proofChecker(); }

void setProofKeyForTesting(std::optional<wire::SiteKey> key) {
  proofState().testKey = std::move(key);
  proofState().checker.reset();
  proofState().nonces.reset();
}

void resetDispatcherForTesting() { setProofKeyForTesting(std::nullopt); }

}  // namespace tallro::server
