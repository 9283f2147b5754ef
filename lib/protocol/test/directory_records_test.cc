// User lists, domain lists, group trees and the default alarm on the wire,
// and what is installed from them only when asked.
#include "protocol/directory_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "directory/groups.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/wire_bytes.h"

namespace tallro {
namespace {

using testing::BufPtr;
using testing::Bytes;
using testing::heldBytes;
using testing::hex;
using testing::hexOf;
using testing::LogCapture;
using testing::membersOf;
using testing::receivedBuffer;
using testing::setOf;

// Checks the directory sub-messages in both directions: a test writes one with the library's
// writer into a buffer for a chosen peer version, compares the bytes with hand-written hex, and
// parses the same bytes back into typed fields. `message` produces the whole message, `sub` drops
// its 12-byte outer header for the comparison, and `parse` plays the receiver. The shared `db_`
// starts with three users, and some tests look at it after a parse to see that the result stayed
// in the fields. GroupTreeTest adds a small group tree to the same `db_`, which the group writer
// reads.
class DirectoryRecordsTest : public testing::WireDomainTest {
 protected:
  // One sub-message written by `put` to a peer of 1.`minor`, as a whole message.
  Bytes message(const std::function<int(NetBuf*)>& put, std::uint8_t minor) {
    // The peer version set here picks the form the writers choose, so it has to be in place before
    // `put` runs. EXPECT is used rather than ASSERT because gtest's ASSERT macros return without a
    // value, which a function returning Bytes cannot do.
    BufPtr buf = testing::peerBuffer(1, minor, 0);
    startMsg(db_, buf.get(), 1);
    EXPECT_EQ(put(buf.get()), 0);
    EXPECT_EQ(validateMsg(buf.get()), 0);
    return heldBytes(buf.get());
  }

  // The sub-message of a message, its outer header left out.
  static Bytes sub(const Bytes& message) { return Bytes(message.begin() + 12, message.end()); }

  int parse(const Bytes& bytes, std::vector<MsgField>* fields) {
    BufPtr in = receivedBuffer(bytes);
    return parseMsg(db_, in.get(), fields);
  }

  static std::unique_ptr<DomainUserSet> node(const char* domain, std::initializer_list<int> users) {
    auto n = std::make_unique<DomainUserSet>();
    n->domain = domain;
    n->set = setOf(users);
    return n;
  }
};

TEST_F(DirectoryRecordsTest, UserListsBothWays) {
  UserList list;
  list.entries.push_back({"+al", "al", "", "A", 1, -1});
  struct Case {
    const char* name;
    std::uint16_t type;
    const char* domain;
    std::string bytes;
  };
  // Each text is a word of tag and length followed by the bytes padded to four; the length counts
  // the NUL but not the padding, so "al" is 61000003 616c0000. The sub-message length counts its
  // own 12-byte header: 12 + 4 * 8 = 44 = 0x2c. The named form puts "main" first, 4 + 8 bytes
  // more, which makes 56 = 0x38.
  const Case cases[] = {
      {"user list", 2, nullptr,
       "0002 0106 0000002c deadbeef | 61000004 2b616c00 | 61000003 616c0000 | 61000001 00000000"
       "| 61000002 41000000"},
      {"session user list", 12, nullptr,
       "000c 0106 0000002c deadbeef | 61000004 2b616c00 | 61000003 616c0000 | 61000001 00000000"
       "| 61000002 41000000"},
      {"user list of a named domain", 8, "main",
       "0008 0106 00000038 deadbeef | 61000005 6d61696e 00000000 | 61000004 2b616c00"
       "| 61000003 616c0000 | 61000001 00000000 | 61000002 41000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes =
        message([&](NetBuf* b) { return PutUserListSub(db_, b, &list, c.type, c.domain); }, 6);
    EXPECT_EQ(hexOf(sub(bytes)), hexOf(hex(c.bytes)));
    std::vector<MsgField> fields;
    ASSERT_EQ(parse(bytes, &fields), 0);
    auto* users = fields[0].get<ReceivedUserList>();
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users->domain, c.domain != nullptr ? c.domain : "");
    ASSERT_NE(users->list, nullptr);
    ASSERT_EQ(users->list->count(), 1);
    const UserListEntry& entry = users->list->entries[0];
    EXPECT_EQ(entry.name, "+al");
    EXPECT_EQ(entry.login, "al");
    EXPECT_EQ(entry.mail, "");
    EXPECT_EQ(entry.fullname, "A");
    // Written as 1 and read back as 0: the four texts are what travels, and the admin mark is not
    // among them.
    EXPECT_EQ(entry.admin, 0);
    // Parsing installs nothing.
    EXPECT_EQ(UserListCount(db_->users.get()), 3);
    EXPECT_EQ(db_->newUsers, nullptr);
  }
}

// User texts longer than the reader takes (128 bytes with the NUL) travel cut,
// as the users file cuts them, instead of failing the whole list.
TEST_F(DirectoryRecordsTest, UserTextsLongerThanTheReaderTakesTravelCut) {
  // 127 characters and the NUL just fill the 128 bytes, 128 is the first length that is cut, and
  // 400 is far beyond. All three must come back as 127 characters.
  for (std::size_t length : {std::size_t{127}, std::size_t{128}, std::size_t{400}}) {
    SCOPED_TRACE(length);
    UserList list;
    list.entries.push_back({"al", "al", std::string(length, 'm'), std::string(length, 'F'), 0, -1});
    Bytes bytes = message([&](NetBuf* b) { return PutUserListSub(db_, b, &list, 2, nullptr); }, 6);
    std::vector<MsgField> fields;
    ASSERT_EQ(parse(bytes, &fields), 0);
    auto* users = fields[0].get<ReceivedUserList>();
    ASSERT_NE(users, nullptr);
    ASSERT_NE(users->list, nullptr);
    ASSERT_EQ(users->list->count(), 1);
    EXPECT_EQ(users->list->entries[0].mail, std::string(127, 'm'));
    EXPECT_EQ(users->list->entries[0].fullname, std::string(127, 'F'));
  }
}

TEST_F(DirectoryRecordsTest, NullListIsTheHeaderAlone) {
  Bytes bytes = message([&](NetBuf* b) { return PutUserListSub(db_, b, nullptr, 2, nullptr); }, 6);
  EXPECT_EQ(hexOf(sub(bytes)), hexOf(hex("0002 0106 0000000c deadbeef")));
  std::vector<MsgField> fields;
  ASSERT_EQ(parse(bytes, &fields), 0);
  EXPECT_EQ(fields[0].get<ReceivedUserList>()->list, nullptr);
}

TEST_F(DirectoryRecordsTest, AListOfAnUnknownDomainFailsTheParse) {
  UserList list;
  list.entries.push_back({"al", "al", "", "", 0, -1});
  // The writer takes the name as it is (`message` expects 0); looking it up is the reader's part,
  // and that is where -EBADMSG comes from.
  Bytes bytes = message([&](NetBuf* b) { return PutUserListSub(db_, b, &list, 8, "nowhere"); }, 6);
  std::vector<MsgField> fields;
  EXPECT_EQ(parse(bytes, &fields), -EBADMSG);
}

TEST_F(DirectoryRecordsTest, TheServedDatabaseTakesNoSessionUserList) {
  // The same type 12 parses in UserListsBothWays; what differs here is that `db_` has been made
  // the served database first.
  setserverdb(db_, 4242);
  UserList list;
  list.entries.push_back({"al", "al", "", "", 0, -1});
  Bytes bytes = message([&](NetBuf* b) { return PutUserListSub(db_, b, &list, 12, nullptr); }, 6);
  std::vector<MsgField> fields;
  EXPECT_EQ(parse(bytes, &fields), -EBADMSG);
  EXPECT_EQ(UserListCount(db_->users.get()), 3);
}

TEST_F(DirectoryRecordsTest, AReceivedListBelowAFifthOfTheCurrentIsRefused) {
  struct Case {
    int current;
    int received;
    bool same;
    const UserList* (*expected)(dbdom*);
    int changed;
    bool warned;
  };
  auto usersOf = [](int n, const char* prefix) {
    auto list = std::make_unique<UserList>();
    for (int i = 0; i < n; ++i)
      list->entries.push_back({prefix + std::to_string(i), "l", "", "", 0, -1});
    return list;
  };
  // One fifth of 100 is 20, so 19 is refused and 20 is the smallest list taken. The last row
  // stores a list with the same names, which counts as no change.
  const Case cases[] = {
      {100, 19, false, [](dbdom* d) -> const UserList* { return d->users.get(); }, 0, true},
      {100, 20, false, [](dbdom* d) -> const UserList* { return d->newUsers.get(); }, 1, false},
      {3, 3, true, [](dbdom* d) -> const UserList* { return d->newUsers.get(); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + " then " + std::to_string(c.received));
    LogCapture log;
    db_->users = usersOf(c.current, "u");
    // Drops what the row before stored. `usersChanged` is left as that row set it, so the third
    // row's 0 has to be written by the call itself.
    db_->newUsers.reset();
    const UserList* now = StoreReceivedUserList(db_, usersOf(c.received, c.same ? "u" : "v"));
    EXPECT_EQ(now, c.expected(db_));
    EXPECT_EQ(db_->usersChanged, c.changed);
    // The list in use keeps its size even on success: an accepted list waits in `newUsers`.
    EXPECT_EQ(UserListCount(db_->users.get()), c.current);
    const std::string warning =
        "ERROR:remote users count for main too small: " + std::to_string(c.received) + ":" +
        std::to_string(c.current);
    EXPECT_EQ(log.text().find(warning) != std::string::npos, c.warned) << log.text();
  }
}

TEST_F(DirectoryRecordsTest, DomainListsBothWaysAndTheSizeLimit) {
  DomainTable table;
  table.rows.push_back({"main", "calhost", "M"});
  Bytes bytes = message([&](NetBuf* b) { return PutDomainListSub(db_, b, &table, 1); }, 6);
  EXPECT_EQ(hexOf(sub(bytes)), hexOf(hex("0001 0106 0000002c deadbeef | 61000005 6d61696e 00000000"
                                         "| 61000008 63616c68 6f737400 | 61000002 4d000000")));
  std::vector<MsgField> fields;
  ASSERT_EQ(parse(bytes, &fields), 0);
  auto* back = fields[0].get<std::unique_ptr<DomainTable>>();
  ASSERT_NE(back, nullptr);
  ASSERT_EQ((*back)->count(), 1);
  EXPECT_EQ((*back)->rows[0].host, "calhost");
  EXPECT_EQ((*back)->rows[0].alias, "M");
  EXPECT_EQ(curdomaintab(), nullptr);  // not installed by the parser

  // Rows of 28 bytes: 1785 of them stay below the limit of 50,000.
  DomainTable big;
  // Four-digit numbers keep the rows equal in size: "d1000" takes 4 + 8 bytes, "h" and "a" 4 + 4
  // each. 1785 * 28 = 49,980, and one row more would be 50,008.
  for (int i = 1000; i < 2785; ++i) big.rows.push_back({"d" + std::to_string(i), "h", "a"});
  BufPtr buf(NewNetBuf());
  ASSERT_EQ(PutDomainListSub(db_, buf.get(), &big, 1), 0);
  // No startMsg was called, so the buffer opens with the sub-message header; its 12 bytes are not
  // payload.
  const std::int64_t payload = static_cast<std::int64_t>(BufHeld(buf.get())) - 12;
  ASSERT_EQ(payload, 49980);
  std::unique_ptr<DomainTable> out;
  SeekBuf(buf.get(), 12);
  EXPECT_EQ(ReadDomainList(buf.get(), payload, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->count(), 1785);
  // A payload announced above the limit is refused unread.
  SeekBuf(buf.get(), 12);
  EXPECT_EQ(ReadDomainList(buf.get(), 50001, &out), -1);
  // `out` still held the list of the call before, so a null here shows that the refusal clears it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(BufOffset(buf.get()), 12u);
}

// Gives the writer the three kinds of entry it has to tell apart: a plain group, a group that is a
// nested table, and one without members.
class GroupTreeTest : public DirectoryRecordsTest {
 protected:
  // "All" with every user, and "team", a table holding "devs" (bob).
  GroupTreeTest() {
    GrowGroupArray(&db_->groups);
    GroupTable* table = db_->groups.get();
    table->entries.push_back({"All", node("main", {0, 1, 2}), nullptr});
    GroupTablePtr nested;
    GrowGroupArray(&nested);
    nested->entries.push_back({"devs", node("main", {1}), nullptr});
    table->entries.push_back({"team", node("main", {}), std::move(nested)});
    // A group whose members cannot be found is left out.
    table->entries.push_back({"lost", nullptr, nullptr});
  }
};

TEST_F(GroupTreeTest, TreesByPeerVersionBothWays) {
  struct Case {
    const char* name;
    std::uint8_t minor;
    std::string bytes;
  };
  // A nested table is announced by its name: "_$$001team" says that one entry of the table
  // follows, here "devs". In a set word the low half is a bit per user, 7 for users 0 to 2 and 2
  // for user 1. The 1.2 length is 12 + 60 = 72 = 0x48. In the 1.3 form "All" and "devs" each gain
  // a count word and a domain, 8 + 12 bytes apiece, giving 112 = 0x70, while "team" keeps its bare
  // empty set. "lost" appears in neither.
  const Case cases[] = {
      {"1.2: a name and one set per group", 2,
       "0004 0106 00000048 deadbeef | 61000004 416c6c00 | 62000004 00030007"
       "| 6100000b 5f242430 30317465 616d0000 | 62000004 00000000"
       "| 61000005 64657673 00000000 | 62000004 00020002"},
      {"1.3: node count, then per node its domain and set", 3,
       "0004 0106 00000070 deadbeef | 61000004 416c6c00 | 6d000004 00000001"
       "| 61000005 6d61696e 00000000 | 62000004 00030007"
       "| 6100000b 5f242430 30317465 616d0000 | 62000004 00000000"
       "| 61000005 64657673 00000000 | 6d000004 00000001 | 61000005 6d61696e 00000000"
       "| 62000004 00020002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = message([&](NetBuf* b) { return PutGroupTreeSub(db_, b); }, c.minor);
    EXPECT_EQ(hexOf(sub(bytes)), hexOf(hex(c.bytes)));

    // Read by a peer of the same version, as the header says.
    bytes[2] = 1;
    bytes[3] = c.minor;
    std::vector<MsgField> fields;
    ASSERT_EQ(parse(bytes, &fields), 0);
    auto* tree = fields[0].get<ReceivedGroupTable>();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->groups.size(), 2u);
    EXPECT_EQ(tree->groups[0].name, "All");
    EXPECT_EQ(membersOf(tree->groups[0].members->set), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(tree->groups[1].name, "team");
    ASSERT_NE(tree->groups[1].nested, nullptr);
    ASSERT_EQ(tree->groups[1].nested->groups.size(), 1u);
    EXPECT_EQ(tree->groups[1].nested->groups[0].name, "devs");
    // The 1.2 bytes name no domain, so there the reader has to supply the name of the database it
    // parses for.
    EXPECT_EQ(tree->groups[1].nested->groups[0].members->domain, "main");
    EXPECT_EQ(membersOf(tree->groups[1].nested->groups[0].members->set), std::vector<int>{1});
  }
}

TEST_F(GroupTreeTest, AReceivedTreeIsInstalledOnlyWhenAsked) {
  Bytes bytes = message([&](NetBuf* b) { return PutGroupTreeSub(db_, b); }, 6);
  // Emptied after the message was written, so a group found later can only have come out of the
  // message.
  FreeGroupTable(db_, &db_->groups);
  std::vector<MsgField> fields;
  ASSERT_EQ(parse(bytes, &fields), 0);
  EXPECT_EQ(db_->groups, nullptr);

  // Counts top-level groups, so "devs" inside "team" does not make it 3.
  EXPECT_EQ(InstallGroupTree(db_, *fields[0].get<ReceivedGroupTable>()), 2);
  ASSERT_NE(db_->groups, nullptr);
  const DomainUserSet* devs = FindGroupMembers(db_->groups.get(), "devs");
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(membersOf(devs->set), std::vector<int>{1});
  EXPECT_EQ(GroupTableCount(db_->groups.get()), 2);
}

TEST_F(GroupTreeTest, MembersOfAnotherDatabaseTravelAsThatDatabasesNames) {
  dbdom* other = newdbdom("");
  setdbdomname(other, "other");
  installUsers(other, {"dave", "erin"});
  // User 0 of "main" and user 1 of "other", chained in one group. The number 1 means a different
  // person in each database, so a bare number would not do for the second node.
  std::unique_ptr<DomainUserSet> members = node("main", {0});
  members->next = node("other", {1});
  db_->groups->entries.push_back({"mixed", std::move(members), nullptr});

  BufPtr buf = testing::peerBuffer(1, 4, 1);
  startMsg(db_, buf.get(), 1);
  ASSERT_EQ(PutGroupTreeSub(db_, buf.get()), 0);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  const std::string written = hexOf(heldBytes(buf.get()));
  // "`erin`" (user 1 of "other"), not "`bob`" (user 1 of "main").
  EXPECT_NE(written.find(hexOf(hex("0000000b 60657269 6e6000"))), std::string::npos) << written;

  std::vector<MsgField> fields;
  ASSERT_EQ(parse(heldBytes(buf.get()), &fields), 0);
  const ReceivedGroup& mixed = fields[0].get<ReceivedGroupTable>()->groups.back();
  EXPECT_EQ(mixed.name, "mixed");
  EXPECT_EQ(membersOf(mixed.members->set), std::vector<int>{0});
  ASSERT_NE(mixed.members->next, nullptr);
  EXPECT_EQ(mixed.members->next->domain, "other");
  EXPECT_EQ(membersOf(mixed.members->next->set), std::vector<int>{1});
}

TEST_F(GroupTreeTest, TablesNestedTooDeepAreRefused) {
  // The limit itself must still parse and one level more must not, which fixes the comparison in
  // the reader exactly.
  for (int depth : {GROUP_TREE_DEPTH_MAX, GROUP_TREE_DEPTH_MAX + 1}) {
    SCOPED_TRACE(depth);
    BufPtr buf = testing::peerBuffer(1, 2, 0);
    startMsg(db_, buf.get(), 1);
    const std::size_t start = BufOffset(buf.get());
    MsgHeader header;
    InitHeader(buf.get(), &header, SUB_GROUP_TREE);
    WriteHeader(buf.get(), header);
    UserSet empty;
    for (int i = 0; i < depth; ++i) {
      // Each name announces one entry, so the next pair lies inside it and `depth` names build
      // `depth` nested tables around "leaf".
      PutTextItem(buf.get(), TAG('a'), "_$$001g" + std::to_string(i), MSG_MAX_BYTES);
      PutUserSetItem(buf.get(), TAG('b'), &empty);
    }
    PutTextItem(buf.get(), TAG('a'), "leaf", MSG_MAX_BYTES);
    UserSet bob = setOf({1});
    PutUserSetItem(buf.get(), TAG('b'), &bob);
    header.length = static_cast<std::uint32_t>(BufOffset(buf.get()) - start);
    PatchHeader(buf.get(), start, header);
    ASSERT_EQ(validateMsg(buf.get()), 0);
    Bytes bytes = heldBytes(buf.get());
    // Pairs of name and set are the 1.2 form; the 1.3 form would have a count word after "leaf".
    bytes[3] = 2;  // sent by a 1.2 peer
    std::vector<MsgField> fields;
    EXPECT_EQ(parse(bytes, &fields), depth > GROUP_TREE_DEPTH_MAX ? -EBADMSG : 0);
  }
}

TEST_F(DirectoryRecordsTest, NestedGroupNames) {
  int count = -1;
  // The three digits after the mark are the entry count, 003 giving 3.
  EXPECT_EQ(IsNestedGroupName("_$$003team", 10, &count), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(IsNestedGroupName("_$$", 3, &count), 0);
  EXPECT_EQ(IsNestedGroupName("team", 4, &count), 0);
  EXPECT_EQ(IsGroupMarkName("_##x", 4), 1);
  EXPECT_EQ(IsGroupMarkName("_$$x", 4), 0);
}

TEST_F(DirectoryRecordsTest, DefaultAlarmBothWays) {
  AlarmEntry alarm{1, 15, 5, "hi"};
  Bytes bytes = message([&](NetBuf* b) { return PutAlarmSub(db_, b, &alarm); }, 6);
  // User 1 fills a word, start 15 and frequency 5 share the next as 000f and 0005, and the text
  // follows in an item of its own. 12 + 12 + 8 + 8 = 40 = 0x28.
  EXPECT_EQ(hexOf(sub(bytes)), hexOf(hex("0007 0106 00000028 deadbeef | 64000008 00000001 000f0005"
                                         "| 65000003 68690000 | 7a000004 00000000")));
  std::vector<MsgField> fields;
  ASSERT_EQ(parse(bytes, &fields), 0);
  auto* back = fields[0].get<std::unique_ptr<AlarmEntry>>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ((*back)->user, 1);
  EXPECT_EQ((*back)->start, 15);
  EXPECT_EQ((*back)->freq, 5);
  EXPECT_EQ((*back)->string, "hi");
}

}  // namespace
}  // namespace tallro
