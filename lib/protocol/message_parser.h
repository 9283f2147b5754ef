// The parser that turns a received message into typed sub-messages.
//
// Parsing installs nothing: it hands back what each sub-message holds, and
// whoever handles the message decides what, if anything, is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "directory/alarm_entry.h"
#include "protocol/directory_records.h"
#include "protocol/net_buf.h"
#include "protocol/rolodex_records.h"
#include "protocol/sub_messages.h"
#include "store/domains_file.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;

// The most sub-messages of one message that are parsed; later ones are ignored.
inline constexpr int MSG_MAX_FIELDS = 21;

// One parsed sub-message.
struct MsgField {
  using Value = std::variant<std::monostate,                // nothing (also "no item", "no string")
                             std::int32_t,                  // 51
                             std::string,                   // 56: the data bytes of its item
                             std::unique_ptr<ItemList>,     // 52, 53, 3 (dat records)
                             std::unique_ptr<Event>,        // 54, 5 and 6 (notify sets)
                             std::unique_ptr<WithReq>,      // 101, 122, 125, 129, 135
                             std::unique_ptr<DomainTable>,  // 1
                             ReceivedUserList,              // 2, 8, 12
                             ReceivedGroupTable,            // 4
                             std::unique_ptr<AlarmEntry>,   // 7
                             RoloList>;                     // 58
  std::int32_t type = 0;
  std::uint32_t length = 0;  // payload bytes: the sub-message's length less its header
  Value value;
  // Item chains (of a list, or the one item) that the served database's
  // reader left out as invalid or as naming a user it has no row for: a
  // change that carries any cannot be applied as sent.
  std::int32_t refused = 0;
  // The spans of the items among them that named a user the served database
  // has no row for (see UnknownNamesScope).
  std::vector<TimeRange> unknownNamed;

  // The value when it has that type, else null.
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

// Parses the message held in the buffer. `dom` is the peer's domain record (a
// client's server) or, in the server, the database it serves. `fields` ends
// up with one entry per sub-message parsed (at most MSG_MAX_FIELDS); on a
// failure it keeps those parsed before it. A client record without a peer
// version takes the buffer's. The first 12 bytes of the buffer are zero
// afterwards whatever the result.
//
// 0; -EINTR when the outer header is not held whole; -ENOENT or -ESRCH from
// CheckVersion; -EBADMSG for a malformed message (a length below a header,
// above MSG_MAX_BYTES or past the bytes held or the enclosing message, a
// payload that cannot be decoded whole); -E2BIG for a sub-message type this
// side does not read.
//
// In the served database, a client's item that names someone its table has
// no row for is refused (MsgField::refused). When `readWeeks` is given, it is
// first handed the spans of every item of such a message, to bring their
// weeks in (reading a week enters the names it holds: a user taken out whose
// row went with a rebuilt users list), and the message is read again.
using WeekReader = std::function<void(const std::vector<TimeRange>& spans)>;
int parseMsg(dbdom* dom, NetBuf* buf, std::vector<MsgField>* fields,
             const WeekReader& readWeeks = nullptr);

// The default alarm (type 7): one alarm record; null writes an empty record.
int PutAlarmSub(dbdom* dom, NetBuf* buf, const AlarmEntry* alarm);
// No alarm for an empty payload; -1 for a payload above 500,000 bytes or an
// unreadable record.
int ReadAlarmSub(NetBuf* buf, std::int64_t payloadLength, std::unique_ptr<AlarmEntry>* alarm);

}  // namespace tallro
