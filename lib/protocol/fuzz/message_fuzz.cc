// Feeds arbitrary bytes to the message parser, the item record reader and the
// rolodex card reader. The first byte chooses: even parses a whole message;
// 1 modulo 4 reads item records with the peer version of the second byte (bit
// 7: extended format); 3 modulo 4 reads rolodex cards. Nothing may crash or
// read past the bytes given; an item or list that was read must write back and
// parse again, cards as the same cards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/rolodex_records.h"
#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"

namespace {

using namespace tallro;

// A main domain "home" with a few users and a second domain "far".
dbdom* setUpDomains() {
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  initdbdoms(far);
  for (const char* name : {"zed", "bob"})
    setbit(far->allUsers.get(), adduserentry(name, "", "", ""));
  dbdom* home = newdbdom("");
  setdbdomname(home, "home");
  initdbdoms(home);
  for (const char* name : {"ann", "bob", "carl", "dora"})
    setbit(home->allUsers.get(), adduserentry(name, "", "", ""));
  return home;
}

struct Buf {
  Buf() : buf(NewNetBuf()) {}
  ~Buf() { FreeNetBuf(buf); }
  NetBuf* buf;
};

// Writes what was read back as one message to a peer of the own version, as
// two current programs exchange it, and parses it again; both must succeed.
// (The format follows the receiver's version while the header carries the
// sender's, so only equal versions read back what they wrote.)
void rewrite(dbdom* home, const ItemList* list, const Event* item) {
  Buf out;
  OwnVersion(&out.buf->peerMajor, &out.buf->peerMinor);
  if (startMsg(home, out.buf, 1) == nullptr) std::abort();
  const int written = list != nullptr ? PutItemListSub(home, out.buf, list, 52)
                                      : PutItemSub(home, out.buf, item, 54);
  if (written < 0) return;  // over the size cap: nothing is sent
  if (validateMsg(out.buf) < 0) std::abort();
  std::vector<std::uint8_t> bytes(
      out.buf->data.begin(), out.buf->data.begin() + static_cast<std::ptrdiff_t>(out.buf->held));
  Buf in;
  if (FillBuf(in.buf, bytes.data(), bytes.size()) < 0) std::abort();
  std::vector<MsgField> fields;
  if (parseMsg(home, in.buf, &fields) != 0) std::abort();
}

bool sameCards(const RolodexCard* a, const RolodexCard* b) {
  if (rolocount(a) != rolocount(b)) return false;
  for (const RolodexCard *x = a->next(), *y = b->next(); x != a; x = x->next(), y = y->next()) {
    if (x->state != y->state || x->owner != y->owner || x->stamp != y->stamp ||
        x->fields.size() != y->fields.size())
      return false;
    for (std::size_t i = 0; i < x->fields.size(); ++i)
      if (x->fields[i].id != y->fields[i].id || x->fields[i].value != y->fields[i].value)
        return false;
  }
  return true;
}

// Writes a card list that was read as a message and parses it again: the
// same cards must come back.
void rewriteCards(dbdom* home, const RolodexCard* list) {
  Buf out;
  OwnVersion(&out.buf->peerMajor, &out.buf->peerMinor);
  if (startMsg(home, out.buf, 1) == nullptr) std::abort();
  if (PutRoloListSub(home, out.buf, list, 0) < 0) return;  // over the size cap
  if (validateMsg(out.buf) < 0) std::abort();
  std::vector<std::uint8_t> bytes(
      out.buf->data.begin(), out.buf->data.begin() + static_cast<std::ptrdiff_t>(out.buf->held));
  Buf in;
  if (FillBuf(in.buf, bytes.data(), bytes.size()) < 0) std::abort();
  std::vector<MsgField> fields;
  if (parseMsg(home, in.buf, &fields) != 0 || fields.size() != 1) std::abort();
  RoloList* back = fields[0].get<RoloList>();
  if (back == nullptr || *back == nullptr || !sameCards(list, back->get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = [] {
    std::FILE* f = std::fopen("/dev/null", "w");
    setLogStream(f);
    setOutStream(f);
    return f;
  }();
  (void)sink;
  static dbdom* home = setUpDomains();
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t version = data[1];
  // An exact copy, so that the sanitizer sees any read past the input.
  std::vector<std::uint8_t> input(data + 2, data + size);
  Buf buf;
  if (FillBuf(buf.buf, input.data(), input.size()) < 0) return 0;
  CurrentDomainScope scope(home);
  if (mode % 2 == 0) {
    std::vector<MsgField> fields;
    if (parseMsg(home, buf.buf, &fields) != 0) return 0;
    for (MsgField& field : fields) {
      if (auto* list = field.get<std::unique_ptr<ItemList>>()) rewrite(home, list->get(), nullptr);
      if (auto* item = field.get<std::unique_ptr<Event>>()) rewrite(home, nullptr, item->get());
      if (auto* cards = field.get<RoloList>()) rewriteCards(home, cards->get());
    }
    home->peerMajor = 0;
    home->peerMinor = 0;
    return 0;
  }
  if (mode % 4 == 3) {
    RoloList cards;
    if (ReadRoloList(buf.buf, static_cast<std::int64_t>(input.size()), &cards) == 0)
      rewriteCards(home, cards.get());
    return 0;
  }
  buf.buf->peerMajor = 1;
  buf.buf->peerMinor = version & 0x7F;
  buf.buf->extended = (version & 0x80) ? 1 : 0;
  std::unique_ptr<ItemList> list =
      ReadItemList(home, buf.buf, static_cast<std::int64_t>(input.size()));
  if (list != nullptr && !list->empty()) rewrite(home, list.get(), nullptr);
  return 0;
}
