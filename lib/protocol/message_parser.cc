#include "protocol/message_parser.h"

#include <cerrno>
#include <optional>

#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/request_codes.h"
#include "protocol/tagged_items.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"

namespace tallro {
namespace {

constexpr std::int64_t kAlarmPayloadMax = 500000;

TimeRange spanOf(const Event* item) { return TimeRange{item->start, item->end}; }

// Wipes the outer header when the parse ends, whatever the result, so that
// the same bytes are never taken for a new message.
class HeadWiper {
 public:
  explicit HeadWiper(NetBuf* buf) : buf_(buf) {}
  ~HeadWiper() { ZeroBufHead(buf_, MSG_HEADER_SIZE); }
  HeadWiper(const HeadWiper&) = delete;
  HeadWiper& operator=(const HeadWiper&) = delete;

 private:
  NetBuf* buf_;
};

// Readers of one sub-message see only its bytes.
class HeldLimit {
 public:
  HeldLimit(NetBuf* buf, std::size_t end) : buf_(buf), held_(buf->held) { buf->held = end; }
  ~HeldLimit() { buf_->held = held_; }
  HeldLimit(const HeldLimit&) = delete;
  HeldLimit& operator=(const HeldLimit&) = delete;

 private:
  NetBuf* buf_;
  std::size_t held_;
};

bool headerOnly(int type) {
  return type == 55 || type == 57 || type == 59 || type == 100 || (type >= 102 && type <= 116) ||
         (type >= 119 && type <= 121) || type == 123 || type == 124 ||
         (type >= 126 && type <= 128) || (type >= 130 && type <= 134) || type == 136 ||
         (type >= 200 && type <= 236) || type == 400;
}

bool carriesQuery(int type) {
  return type == 101 || type == 122 || type == 125 || type == 129 || type == 135;
}

// Decodes one sub-message's payload into the field: 0, -EBADMSG or -E2BIG.
int decode(dbdom* dom, NetBuf* buf, MsgField* field) {
  const std::int64_t payload = field->length;
  const int type = field->type;
  if (headerOnly(type)) return 0;
  if (carriesQuery(type)) {
    std::unique_ptr<WithReq> query = ReadWithReq(dom, buf);
    if (query == nullptr) return -EBADMSG;
    field->value = std::move(query);
    return 0;
  }
  switch (type) {
    case SUB_INT32: {
      std::int32_t value = 0;
      if (ReadInt32Item(buf, &value) < 0) return -EBADMSG;
      field->value = value;
      return 0;
    }
    case SUB_ITEM_LIST:
    case SUB_DAT_RECORDS: {
      int refused = 0;
      std::unique_ptr<ItemList> list =
          ReadItemList(dom, buf, payload, &refused, &field->unknownNamed);
      if (list == nullptr) return -EBADMSG;
      field->refused = refused;
      field->value = std::move(list);
      return 0;
    }
    case SUB_NO_ITEM_LIST:
      field->value = NullEvlist();
      return 0;
    case SUB_ITEM:
    case SUB_NOTIFY_DELETE:
    case SUB_NOTIFY_MAIL: {
      int refused = 0;
      std::unique_ptr<Event> item = ReadItemChain(dom, buf, payload, &refused);
      if (item == nullptr) return -EBADMSG;
      field->refused = refused;
      if (refused != 0) field->unknownNamed.push_back(spanOf(item.get()));
      field->value = std::move(item);
      return 0;
    }
    case SUB_STRING: {
      std::optional<std::string> bytes;
      if (readArray(buf, payload, &bytes) < 0) return -EBADMSG;
      if (bytes.has_value()) field->value = std::move(*bytes);
      return 0;
    }
    case SUB_DOMAIN_LIST: {
      std::unique_ptr<DomainTable> table;
      if (ReadDomainList(buf, payload, &table) < 0) return -EBADMSG;
      if (table != nullptr) field->value = std::move(table);
      return 0;
    }
    case SUB_GROUP_TREE: {
      ReceivedGroupTable tree;
      if (ReadGroupTree(dom, buf, payload, &tree) < 0) return -EBADMSG;
      field->value = std::move(tree);
      return 0;
    }
    case SUB_ALARM: {
      std::unique_ptr<AlarmEntry> alarm;
      if (ReadAlarmSub(buf, payload, &alarm) < 0) return -EBADMSG;
      if (alarm != nullptr) field->value = std::move(alarm);
      return 0;
    }
    case SUB_DOMAIN_USER_LIST:
    case SUB_USER_LIST:
    case SUB_SESSION_USER_LIST: {
      // The served database's users come from its own file, never from a peer.
      if (type == SUB_SESSION_USER_LIST && dom != nullptr && isserverdb(dom) && dom == maindbdom())
        return -EBADMSG;
      ReceivedUserList users;
      const int hasName = type == SUB_DOMAIN_USER_LIST ? 1 : 0;
      if (ReadUserListSub(buf, payload, hasName, &users) < 0) return -EBADMSG;
      if (hasName && finddbdom(users.domain) == nullptr) return -EBADMSG;
      field->value = std::move(users);
      return 0;
    }
    case SUB_ROLO_LIST: {
      RoloList cards;
      if (ReadRoloList(buf, payload, &cards) < 0) return -EBADMSG;
      field->value = std::move(cards);
      return 0;
    }
    default:
      // 117 and 118 are refused.
      return -E2BIG;
  }
}

// Reads the sub-messages that follow the outer header (`count` of them, up to
// MSG_MAX_FIELDS) into `fields`; parseMsg's results.
int parseSubMessages(dbdom* dom, NetBuf* buf, std::vector<MsgField>* fields, int count,
                     std::size_t messageEnd, bool lookAhead) {
  int result = 0;
  for (int i = 0; i < count && i < MSG_MAX_FIELDS; ++i) {
    const std::size_t start = BufOffset(buf);
    MsgHeader sub;
    {
      HeldLimit limit(buf, messageEnd);
      result = ReadSubHeader(buf, &sub);
    }
    if (result == -EINTR) return -EBADMSG;  // the message ends inside the header
    if (result < 0) return result;
    if (sub.length < MSG_HEADER_SIZE || sub.length > messageEnd - start) return -EBADMSG;
    buf->extended = sub.magic == MSG_MAGIC_EXTENDED ? 1 : 0;
    fields->emplace_back();
    MsgField* field = &fields->back();
    field->type = sub.type;
    field->length = sub.length - static_cast<std::uint32_t>(MSG_HEADER_SIZE);
    {
      HeldLimit limit(buf, start + sub.length);
      // A name the served database's table lacks is no user to store for: a
      // client's item naming one is refused whole. Another domain's router
      // names the served database's users: one the table lacks (taken out) is
      // kept by name, so that the delivery is refused for him rather than
      // stored without him.
      std::optional<UnknownNamesScope> checked;
      std::optional<DeliveredNamesScope> delivered;
      if (i > 0 && dom != nullptr && isserverdb(dom)) {
        if ((*fields)[0].type == wire::PUTUNF_REQ)
          delivered.emplace();
        else
          checked.emplace(lookAhead);
      }
      result = decode(dom, buf, field);
    }
    if (result < 0) return result;
    buf->cursor = start + sub.length;
  }
  return 0;
}

// Whether a client's item of the message named someone the served database
// has no row for.
bool namesUnknown(const std::vector<MsgField>& fields) {
  for (const MsgField& f : fields)
    if (!f.unknownNamed.empty()) return true;
  return false;
}

// The spans of every item the message holds, those left out included.
std::vector<TimeRange> itemSpans(std::vector<MsgField>& fields) {
  std::vector<TimeRange> spans;
  for (MsgField& f : fields) {
    spans.insert(spans.end(), f.unknownNamed.begin(), f.unknownNamed.end());
    if (auto* list = f.get<std::unique_ptr<ItemList>>(); list != nullptr && *list != nullptr)
      for (const Event* e = (*list)->first(); e != nullptr; e = (*list)->next(e))
        spans.push_back(spanOf(e));
    if (auto* item = f.get<std::unique_ptr<Event>>(); item != nullptr && *item != nullptr)
      spans.push_back(spanOf(item->get()));
  }
  return spans;
}

}  // namespace

int parseMsg(dbdom* dom, NetBuf* buf, std::vector<MsgField>* fields, const WeekReader& readWeeks) {
  fields->clear();
  HeadWiper wiper(buf);
  RewindBuf(buf);
  MsgHeader outer;
  int result = ReadOuterHeader(buf, &outer);
  if (result < 0) return result;
  if (outer.length < MSG_HEADER_SIZE || outer.length > MSG_MAX_BYTES || outer.length > buf->held)
    return -EBADMSG;
  const std::size_t messageEnd = outer.length;

  // A client record keeps the version of the first answer of its server; the
  // served database hears from many clients and keeps none.
  if (dom != nullptr && !isserverdb(dom) && dom->peerMajor == 0 && dom->peerMinor == 0) {
    dom->peerMajor = buf->peerMajor;
    dom->peerMinor = buf->peerMinor;
    if (!(buf->peerMajor > 0 && buf->peerMinor > 2)) {
      buf->extended = 0;
      if (dom->sessionStamp < 0) dom->sessionStamp = 0;
    }
  }

  const std::size_t subMessages = BufOffset(buf);
  const bool lookAhead = readWeeks != nullptr;
  result = parseSubMessages(dom, buf, fields, outer.type, messageEnd, lookAhead);
  // Read as a look ahead, a message that refused nobody for his name is read.
  // Another domain's delivery enters the served database's names itself, and
  // its refusals were told.
  if (!lookAhead || result < 0 || fields->empty() || (*fields)[0].type == wire::PUTUNF_REQ ||
      !namesUnknown(*fields))
    return result;
  // The weeks the message touches may name him: once they are read, so is
  // the message again, and what it refuses now is told.
  readWeeks(itemSpans(*fields));
  fields->clear();
  buf->cursor = subMessages;
  return parseSubMessages(dom, buf, fields, outer.type, messageEnd, false);
}

int PutAlarmSub(dbdom* /*dom*/, NetBuf* buf, const AlarmEntry* alarm) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, SUB_ALARM);
  if (WriteHeader(buf, header) < 0 || PutAlarmRecord(buf, alarm) < 0) return -1;
  header.length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, header);
}

int ReadAlarmSub(NetBuf* buf, std::int64_t payloadLength, std::unique_ptr<AlarmEntry>* alarm) {
  alarm->reset();
  if (payloadLength == 0) return 0;
  if (payloadLength < 0 || payloadLength > kAlarmPayloadMax) return -1;
  auto entry = std::make_unique<AlarmEntry>();
  if (readAlarmData(buf, entry.get()) < 0) return -1;
  *alarm = std::move(entry);
  return 0;
}

}  // namespace tallro
