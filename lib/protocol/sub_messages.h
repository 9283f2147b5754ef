// The small sub-messages every request uses (header only, INT32, string), the
// user set item, and the parameters of an item query (`WithReq`).
//
// Every writer returns 0, or -1 when the buffer could not take it (the
// message must then not be sent); every reader 0 or -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/net_buf.h"
#include "runtime/time_value.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

// Sub-message types.
enum SUBMSG_TYPE : std::uint16_t {
  SUB_DOMAIN_LIST = 1,
  SUB_USER_LIST = 2,
  SUB_DAT_RECORDS = 3,
  SUB_GROUP_TREE = 4,
  SUB_NOTIFY_DELETE = 5,
  SUB_NOTIFY_MAIL = 6,
  SUB_ALARM = 7,
  SUB_DOMAIN_USER_LIST = 8,  // user list of a named domain
  SUB_SESSION_USER_LIST = 12,
  SUB_INT32 = 51,
  SUB_ITEM_LIST = 52,
  SUB_NO_ITEM_LIST = 53,
  SUB_ITEM = 54,
  SUB_NO_ITEM = 55,
  SUB_STRING = 56,
  SUB_NOT_MODIFIED = 57,
  SUB_ROLO_LIST = 58,
  SUB_ROLO_UNCHANGED = 59,
};

// 1 when user sets and owners travel as names: the extended format is in
// force and the peer's version is x.3 or later (major not 0).
int useNameForm(const NetBuf* buf);
// The peer's version is x.minor or later with a major other than 0.
int peerAtLeast(const NetBuf* buf, int minor);

// A header-only sub-message.
int PutEmptySub(NetBuf* buf, std::uint16_t type);
// Header {51, length 20} and item 'm' holding the value.
int PutInt32Sub(NetBuf* buf, std::int32_t value);
// Header 56, then item 'a' with the bytes when there are any (texts are sent
// with their NUL), then the patched length.
int PutStringSub(NetBuf* buf, const void* data, std::size_t length);

// A user set as one item, in the names form or the bits form as useNameForm says.
int PutUserSetItem(NetBuf* buf, std::uint32_t tag, const UserSet* set);
// Decodes the set from the item's data into *set (members are added) and
// steps over the whole item.
// Names of the names form that the current domain's table lacks are skipped,
// and appended to *unfound when it is given.
int GetUserSetItem(NetBuf* buf, UserSet* set, std::vector<std::string>* unfound = nullptr);
// The value of a 4-byte item at the cursor.
int ReadInt32Item(NetBuf* buf, std::int32_t* value);

// A string sub-message of payload length n: no value (nullopt) for n = 0, else
// the data bytes of its 'a' item. -1 for n above the maximum array size
// (logged) or an item that cannot be read.
int readArray(NetBuf* buf, std::int64_t n, std::optional<std::string>* value);

// The parameters of an item query (requests 101, 122, 125, 129, 135): the
// payload of the request's first sub-message, items 'b', 'i' and 'm'.
struct WithReq {
  UserSet users;
  TimeRange span;
  std::int32_t kind = 0;                  // ITEM_TYPE, 99 for any
  std::vector<std::string> unfoundNames;  // names of `users` the domain's table lacks
};
std::unique_ptr<WithReq> NewWithReq();
void FreeWithReq(std::unique_ptr<WithReq> request);
// The request's first sub-message: header `code` and the three items.
int PutWithReqSub(NetBuf* buf, std::uint16_t code, const UserSet* users, const TimeRange& span,
                  std::int32_t kind);
// Null when one of the three items cannot be read.
std::unique_ptr<WithReq> ReadWithReq(dbdom* dom, NetBuf* buf);

}  // namespace tallro
