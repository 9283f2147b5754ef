/*
 * Exercises the refresh of a standalone copy from a server database and the merge of the copy's
 * changes back, without any network. Tests fill the two trees through store() and putNote(), call
 * UpdateLocalInfo() or MergeLocalInfo() with the remote record, and read titles, notes and marker
 * files back from disk. Calls that would go to the server land in lambdas that act on the local
 * "central" tree, and flags in the fixture make them fail on demand. A merge may replace the
 * copy's record, so tests that merge several times look it up again before each row.
 */
#include "store/standalone_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "directory/session_identity.h"
#include "directory/users_file.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/week_file_cache.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::FakeRemoteCalls;
using testing::ScopedEnv;
using testing::TempDir;

// Two database trees on disk: "central" (the week-file tree of the fixture,
// users alice 0, bob 1, carol 2) stands for the server's database, reached
// through the remote record remote_, whose fake client calls act on it; the
// standalone copy copy_ lives under a temporary HOME. alice is the login user.
class StandaloneCopyTest : public testing::WeekFileTreeTest {
 protected:
  // The lambdas from serverCalls() capture only the fixture pointer here, so it does no harm that
  // the fixture fields declared after fake_ are not initialized yet. HOME has to point at the
  // temporary directory before the body runs, since the copy's record and tree are made there.
  StandaloneCopyTest() : homeEnv_("HOME", home_.path().c_str()), fake_(serverCalls()) {
    setdbdomname(db_, "central");
    remote_ = newdbdom("");
    setdbdomname(remote_, "central");
    setdbdomhost(remote_, "calserver:2");
    remote_->connected = 1;
    // The remote record gets the users of the central database, so user numbers such as alice's 0
    // and bob's 1 mean the same on both sides.
    copydbdomusers(db_, remote_);
    copy_ = newlocaldbdom();
    selectlogindbdom(remote_);
    SetLoginUser(0);
    SetProxyUser(0);
    // Whether this process has already written the changed-by marker is state outside the fixture.
    // It is reset here and in the destructor so that no test depends on the ones run before it.
    resetStandaloneMarkerForTesting();
    EXPECT_EQ(makeStandaloneTree(), 0);
    // The base time is 10:00 three days from today when no clock change lies between. The tests
    // place their items at offsets from it, so they do not depend on the day they run.
    base_ = TodayMidnight() + 3 * 86400 + 10 * 3600;
  }
  ~StandaloneCopyTest() override { resetStandaloneMarkerForTesting(); }

  // Builds the replacement client calls. The ones that reach the database make db_ current for
  // their duration, because the code under test runs with another database current, and the scope
  // restores that one on return.
  RemoteCalls serverCalls() {
    RemoteCalls calls;
    calls.isRemoteDom = testing::remoteByHost;
    calls.RemGetEventsWithStamp = [this](dbdom* d, UserSet* users, const TimeRange& span, int kind,
                                         int) {
      EXPECT_EQ(d, remote_);
      if (serverDown_)
        return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kFailed, nullptr};
      CurrentDomainScope scope(db_);
      FetchedItems fetched = GetLocalEvents(db_, users, span, kind, -1);
      if (!fetched.fetched())
        return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kFailed, nullptr};
      // The extra items are duplicated for each answer, so extra_ keeps its own and can serve
      // several fetches in one test.
      for (const Event* e = extra_.first(); e != nullptr; e = extra_.next(e))
        fetched.items->append(evdup(e));
      return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered,
                                                     std::move(fetched.items)};
    };
    // A refused change returns before db_ is touched, so the server's items stay exactly as they
    // were. The same holds for the single-item change below.
    calls.RemDbChange = [this](dbdom*, ItemList* added, ItemList* removed, int) {
      if (serverWriteFails_) return -1;
      CurrentDomainScope scope(db_);
      return applyChanges(db_, added, removed, CHANGE_PLAIN);
    };
    calls.RemDbChevent = [this](dbdom*, Event* next, Event* old, int user) {
      if (serverWriteFails_) return -1;
      CurrentDomainScope scope(db_);
      return modifyItem(db_, next, old, user);
    };
    calls.RemGetPopupNote = [this](dbdom*, const std::string& name, std::string* title,
                                   Event* header, std::string* text) {
      if (notesDown_) return -ENOENT;
      CurrentDomainScope scope(db_);
      std::int64_t length = 0;
      return getPopupNote(name, title, header, text, &length, 1);
    };
    calls.RemPutPopupNote = [this](dbdom*, const std::string& name, const char* title,
                                   Event* header, const char* text) {
      // The name is recorded before the write is tried, so notesPut_ shows what the merge
      // attempted to send, whether or not the write succeeds.
      notesPut_.push_back(name);
      CurrentDomainScope scope(db_);
      return putPopupNote(name, title, header, text, 1);
    };
    calls.RemCreatePopupNoteFile = [this](dbdom*, Event* e) {
      CurrentDomainScope scope(db_);
      std::optional<std::string> name = newPopupNoteName(db_, e);
      // An empty optional becomes a failed answer, which lets the caller tell a name that could
      // not be made from one that was.
      return name ? RemoteAnswer<std::string>{RemoteStatus::kAnswered, *name}
                  : RemoteAnswer<std::string>{RemoteStatus::kFailed, ""};
    };
    return calls;
  }

  // Writes a note into d with a header naming `owner` its owner and only changer.
  void putNote(dbdom* d, const std::string& name, std::int32_t owner, const char* text) {
    CurrentDomainScope scope(d);
    auto header = evnew();
    header->owner = owner;
    setbit(&header->changers, owner);
    std::filesystem::create_directories(std::filesystem::path(dbpath(name)).parent_path());
    ASSERT_EQ(putPopupNote(name, "note", header.get(), text, 1), 0);
  }

  // The path of a file of the copy below HOME/.tallyra/.
  std::string copyPath(const std::string& relative) const {
    return home_.path() + "/.tallyra/" + relative;
  }
  std::string marker(const char* name) const {
    return copyPath(std::string("db/database/locks/") + name);
  }

  // Titles of the server's items with that id.
  std::vector<std::string> serverTitles(std::int32_t id) {
    CurrentDomainScope scope(db_);
    UserSet all;
    for (int u = 0; u < 3; ++u) setbit(&all, u);
    FetchedItems fetched = GetLocalEvents(db_, &all, span(), ITEM_ANY, -1);
    EXPECT_TRUE(fetched.fetched());
    std::vector<std::string> titles;
    if (!fetched.fetched()) return titles;
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e))
      if (e->id == id) titles.push_back(e->title);
    return titles;
  }

  // Reaches 40 days to each side of base_. The farthest item in these tests starts six days after
  // it, so a title missing from a list was not stored, rather than out of range.
  TimeRange span() const { return {{base_ - 40 * 86400, 480, 0}, {base_ + 40 * 86400, 480, 0}}; }

  // Titles of the items of a database (made current), in order.
  std::vector<std::string> titlesIn(dbdom* d) {
    CurrentDomainScope scope(d);
    UserSet all;
    for (int u = 0; u < 3; ++u) setbit(&all, u);
    FetchedItems fetched = GetLocalEvents(d, &all, span(), ITEM_ANY, -1);
    EXPECT_TRUE(fetched.fetched());
    std::vector<std::string> titles;
    if (!fetched.fetched()) return titles;
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e))
      titles.push_back(e->title);
    return titles;
  }

  // Puts an item straight into d, past the refresh and merge under test, and takes ownership of
  // it. mergeState applies to this one write and is put back to 0, so that later calls on the same
  // record start from the normal state.
  void store(dbdom* d, std::unique_ptr<Event> e, std::uint8_t mergeState = 0) {
    CurrentDomainScope scope(d);
    d->mergeState = mergeState;
    ItemList added;
    added.append(std::move(e));
    ASSERT_EQ(applyChanges(d, &added, nullptr, CHANGE_NO_CHECK), 0);
    d->mergeState = 0;
  }

  // home_ must stay declared before homeEnv_: members are initialized in declaration order, and
  // homeEnv_ takes its path from home_.
  TempDir home_;
  ScopedEnv homeEnv_;
  FakeRemoteCalls fake_;
  dbdom* remote_ = nullptr;
  dbdom* copy_ = nullptr;
  bool serverDown_ = false;
  bool serverWriteFails_ = false;      // the server refuses every change
  bool notesDown_ = false;             // note reads do not reach the server
  std::vector<std::string> notesPut_;  // notes written to the server
  ItemList extra_;                     // sent with every answer of the server
  std::int32_t base_ = 0;
};

TEST_F(StandaloneCopyTest, RefreshCopiesTheUsersItemsAndMarksTheCopy) {
  store(db_, item("meeting", 1, base_));
  // The week files keep no item without owner: the server sends one all the same.
  auto noOwner = item("no owner", 2, base_ + 86400);
  // Owner -1 and a filled database name are the two things the refresh has to rewrite; the checks
  // further down expect owner 0 and an empty name.
  noOwner->owner = -1;
  noOwner->database = "central";
  extra_.append(std::move(noOwner));
  // alice (user 0) completed this to-do an hour before base_. It is missing from the expected
  // titles, as the refresh does not bring completed to-dos into the copy.
  auto done = item("done", 3, base_ + 2 * 86400);
  done->type = ITEM_TODO;
  done->completions.push_back(TodoCompletion{0, {base_ - 3600, 480, 0}});
  store(db_, std::move(done));
  store(copy_, item("stale", 4, base_ + 3600), 1);
  // Both marker files exist beforehand, so their absence at the end proves that the refresh
  // removed them.
  ASSERT_EQ(replaceFileText(marker("usrname"), "bob"), 0);
  ASSERT_EQ(replaceFileText(marker("lock"), ""), 0);

  ASSERT_EQ(UpdateLocalInfo(remote_, copy_), 0);

  EXPECT_EQ(titlesIn(copy_), (std::vector<std::string>{"meeting", "no owner"}));
  {
    CurrentDomainScope scope(copy_);
    // Fetching for alice alone also shows that the item sent without owner is now found among
    // hers.
    UserSet alice;
    setbit(&alice, 0);
    FetchedItems fetched = GetLocalEvents(copy_, &alice, span(), ITEM_ANY, -1);
    ASSERT_TRUE(fetched.fetched());
    ASSERT_EQ(evlistlen(fetched.items.get()), 2);
    const Event* second = fetched.items->next(fetched.items->first());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->owner, 0) << "an item without owner gets the login user";
    EXPECT_TRUE(second->database.empty()) << "and loses its database name";
    // Were this flag set, the next merge could take an item that merely came from the server for a
    // change made in the copy.
    EXPECT_EQ(fetched.items->first()->changedElsewhere, 0) << "a refreshed item is no change";
  }
  EXPECT_FALSE(std::filesystem::exists(marker("usrname")));
  EXPECT_FALSE(std::filesystem::exists(marker("lock")));
  // The refresh records its user apart from the changed-by marker, which was just seen to be gone.
  EXPECT_EQ(readLocalUser(copy_).value_or("?"), "alice");
}

// The fetch fails first, so nothing of the copy may have been touched: the old item and the
// changed-by marker remain, and no local user is recorded.
TEST_F(StandaloneCopyTest, RefreshThatCannotFetchLeavesTheCopyAsItWas) {
  store(db_, item("meeting", 1, base_));
  store(copy_, item("kept", 4, base_ + 3600), 1);
  ASSERT_EQ(replaceFileText(marker("usrname"), "alice"), 0);
  serverDown_ = true;

  EXPECT_EQ(UpdateLocalInfo(remote_, copy_), -1);

  EXPECT_EQ(titlesIn(copy_), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(readFileText(marker("usrname")).value_or("?"), "alice");
  EXPECT_FALSE(readLocalUser(copy_).has_value());
}

TEST_F(StandaloneCopyTest, RefreshThatCannotWriteKeepsTheCopysItems) {
  store(db_, item("meeting", 1, base_));
  store(copy_, item("kept", 4, base_ + 3600), 1);
  {
    SystemCalls calls;
    // Each write fails as on a full disk, but only inside this block. The replacement ends with
    // the scope, so the reads below work with the real calls again.
    calls.write = [](int, const void*, size_t) -> ssize_t { return testing::failWith(ENOSPC); };
    testing::ScopedSystemCalls full(std::move(calls));
    EXPECT_EQ(UpdateLocalInfo(remote_, copy_), -1);
  }
  {
    CurrentDomainScope scope(copy_);
    // Drops the weeks held in memory, so that the titles below are read from the files and show
    // what really survived on disk.
    freeCache(copy_);
  }
  EXPECT_EQ(titlesIn(copy_), (std::vector<std::string>{"kept"}));
}

// The refresh removes the copy's old items without following links out of
// its tree, and a link in the place of a directory does not stop the next one.
TEST_F(StandaloneCopyTest, RefreshThatCannotReadANoteKeepsTheCopysItems) {
  const std::string note = "db/database/popupnotes/1/1.a00001";
  auto meeting = item("meeting", 1, base_);
  PopupEntry entry;
  entry.name = note;
  meeting->popups.push_back(entry);
  store(db_, std::move(meeting));
  putNote(db_, note, 0, "text");
  store(copy_, item("kept", 4, base_ + 3600), 1);
  // The items can still be fetched and only the note read fails. The refresh therefore has to have
  // the notes in hand before it gives up the copy's old items.
  notesDown_ = true;

  EXPECT_EQ(UpdateLocalInfo(remote_, copy_), -1);

  EXPECT_EQ(titlesIn(copy_), (std::vector<std::string>{"kept"}));
}

TEST_F(StandaloneCopyTest, RefreshNeverFollowsALinkOutOfTheCopy) {
  TempDir outside;
  ASSERT_EQ(replaceFileText(outside.path() + "/precious", "keep"), 0);
  std::filesystem::create_directories(copyPath("db/database/popupnotes/1"));
  // One link lies inside the note directory and the other takes the place of the events directory
  // itself. Both lead to the directory with the file "precious", which a removal that followed
  // either of them would delete.
  std::filesystem::create_directory_symlink(outside.path(),
                                            copyPath("db/database/popupnotes/1/out"));
  std::filesystem::remove_all(copyPath("db/database/events"));
  std::filesystem::create_directory_symlink(outside.path(), copyPath("db/database/events"));
  store(db_, item("meeting", 1, base_));

  // The second round runs on the tree the first one left behind, which shows that replacing the
  // link left a usable events directory.
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh);
    ASSERT_EQ(UpdateLocalInfo(remote_, copy_), 0);
    EXPECT_EQ(titlesIn(copy_), (std::vector<std::string>{"meeting"}));
  }
  EXPECT_EQ(readFileText(outside.path() + "/precious").value_or("?"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(copyPath("db/database/events")));
}

TEST_F(StandaloneCopyTest, NothingHappensForADatabaseThatIsNotRemote) {
  store(db_, item("meeting", 1, base_));
  // The old text shows that the merge clears the report even when it has nothing to do.
  std::optional<std::string> report = "old";
  EXPECT_EQ(UpdateLocalInfo(db_, copy_), 0);
  EXPECT_EQ(MergeLocalInfo(db_, copy_, &report), 0);
  EXPECT_FALSE(report.has_value());
  EXPECT_TRUE(titlesIn(copy_).empty());
  EXPECT_EQ(findstandalonedbdom(), copy_);
}

// One item on the server and its version in the copy, and what the server
// holds after the merge. alice (0) merges; bob (1) owns the items she may
// not change (he is their only changer).
TEST_F(StandaloneCopyTest, MergeChecksRightsAndSkipsUnchangedItems) {
  enum Local { kChanged, kDeleted };
  struct Case {
    const char* name;
    bool onServer;               // the server holds the item ("server", modified 100)
    std::int32_t owner;          // owner (and only changer) of both versions
    Local local;                 // what the copy did
    std::int32_t localModified;  // modification time of the copy's version
    std::vector<std::string> expected;
  };
  // In the last row both versions have time 100, so the item counts as unchanged although its
  // changed flag is set, and the server keeps its title. With 200 against 100, as in the first
  // row, the copy's version wins.
  const Case cases[] = {
      {"changed, may change: replaced", true, 0, kChanged, 200, {"copy"}},
      {"changed, may not change: kept", true, 1, kChanged, 200, {"server"}},
      {"deleted, may change: removed", true, 0, kDeleted, 200, {}},
      {"deleted, may not change: kept", true, 1, kDeleted, 200, {"server"}},
      {"new, may change: added", false, 0, kChanged, 200, {"copy"}},
      {"new, may not change: not added", false, 1, kChanged, 200, {}},
      {"same id and time: unchanged, not added again", true, 0, kChanged, 100, {"server"}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own id and its own day: row 2 uses id 12, two days after base_. Items that
    // earlier rows left on the server thus neither match the id nor overlap in time.
    const std::int32_t id = 10 + row;
    const std::int32_t start = base_ + row * 86400;
    ++row;
    // A copy of its own for each row: the merge replaced the record before.
    std::filesystem::remove_all(copyPath("db/database/events"));
    std::filesystem::create_directories(copyPath("db/database/events"));
    copy_ = findstandalonedbdom();
    ASSERT_NE(copy_, nullptr);
    if (c.onServer) {
      auto server = item("server", id, start);
      server->owner = c.owner;
      setbit(&server->changers, c.owner);
      server->modified = 100;
      store(db_, std::move(server));
    }
    auto local = item("copy", id, start);
    local->owner = c.owner;
    setbit(&local->changers, c.owner);
    local->modified = c.localModified;
    local->database = "__LOCAL__";
    // The two flags are how the copy remembers what was done offline: changedElsewhere marks a
    // changed or new item, xdbState a deleted one that is kept until the merge can remove it from
    // the server.
    if (c.local == kChanged) local->changedElsewhere = 1;
    if (c.local == kDeleted) local->xdbState = 1;
    store(copy_, std::move(local), 1);

    std::optional<std::string> report = "old";
    ASSERT_EQ(MergeLocalInfo(remote_, copy_, &report), 0);
    EXPECT_FALSE(report.has_value());
    EXPECT_EQ(serverTitles(id), c.expected);
    EXPECT_NE(findstandalonedbdom(), nullptr);
  }
}

TEST_F(StandaloneCopyTest, MergeThatCannotFetchChangesNothing) {
  auto server = item("server", 1, base_);
  server->modified = 100;
  store(db_, std::move(server));
  auto local = item("copy", 1, base_);
  local->modified = 200;
  local->database = "__LOCAL__";
  local->changedElsewhere = 1;
  store(copy_, std::move(local), 1);
  // A new item has no server version to compare with, so a merge that ignored the failed fetch
  // might still add it. The test checks that this does not happen either.
  auto added = item("new", 2, base_ + 86400);
  added->database = "__LOCAL__";
  added->changedElsewhere = 1;
  store(copy_, std::move(added), 1);
  ASSERT_EQ(replaceFileText(marker("usrname"), "alice"), 0);
  serverDown_ = true;

  std::optional<std::string> report;
  EXPECT_EQ(MergeLocalInfo(remote_, copy_, &report), -1);

  serverDown_ = false;
  EXPECT_EQ(serverTitles(1), (std::vector<std::string>{"server"}));
  EXPECT_TRUE(serverTitles(2).empty());
  EXPECT_EQ(findstandalonedbdom(), copy_) << "the copy's record stays";
  // The marker has to outlive a failed merge: without it isOwnStandaloneCopy() answers 0, and the
  // unsent changes would no longer be recognized as this user's.
  EXPECT_EQ(readFileText(marker("usrname")).value_or("?"), "alice");
}

// A note changed in the copy (stamp 0) reaches the server only where alice
// may change the item and the server's note.
TEST_F(StandaloneCopyTest, MergeWritesNotesOnlyWhereTheUserMayChange) {
  struct Case {
    const char* name;
    std::int32_t itemOwner;        // owner and only changer of both versions of the item
    std::int32_t localModified;    // the server's version has 100
    std::int32_t serverNoteOwner;  // -1: the server has no such note
    bool merged;
  };
  // In the first row the item has time 100 on both sides and is unchanged, yet its note is sent:
  // notes are judged by their own stamp. In the last row alice may change the item, but the
  // server's note belongs to bob, and that alone stops the write.
  const Case cases[] = {
      {"alice's item, her note: merged", 0, 100, 0, true},
      {"bob's unchanged item: its note is not merged", 1, 100, -1, false},
      {"bob's changed item: its note is not merged", 1, 200, -1, false},
      {"alice's item, bob's note on the server: not replaced", 0, 100, 1, false},
  };
  copydbdomusers(db_, copy_);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = 40 + row;
    const std::int32_t start = base_ + row * 86400;
    const std::string note = "db/database/popupnotes/1/" + std::to_string(row + 1) + ".a00001";
    ++row;
    std::filesystem::remove_all(copyPath("db/database/events"));
    std::filesystem::create_directories(copyPath("db/database/events"));
    copy_ = findstandalonedbdom();
    ASSERT_NE(copy_, nullptr);
    // The record was just looked up again and may be a new one, so it is given the users again.
    copydbdomusers(db_, copy_);
    notesPut_.clear();
    auto server = item("server", id, start);
    server->owner = c.itemOwner;
    setbit(&server->changers, c.itemOwner);
    server->modified = 100;
    store(db_, std::move(server));
    if (c.serverNoteOwner >= 0) putNote(db_, note, c.serverNoteOwner, "server text");
    auto local = item("copy", id, start);
    local->owner = c.itemOwner;
    setbit(&local->changers, c.itemOwner);
    local->modified = c.localModified;
    local->database = "__LOCAL__";
    local->changedElsewhere = 1;
    PopupEntry entry;
    entry.name = note;
    entry.stamp = 0;
    local->popups.push_back(entry);
    store(copy_, std::move(local), 1);
    // The copy's note belongs to alice in each row, so a refusal can only come from the rights on
    // the item or on the server's note.
    putNote(copy_, note, 0, "copy text");

    std::optional<std::string> report;
    EXPECT_EQ(MergeLocalInfo(remote_, copy_, &report), 0);
    EXPECT_EQ(notesPut_, c.merged ? std::vector<std::string>{note} : std::vector<std::string>{});
  }
}

// bob refuses overlapping meetings and is busy at the time of a new meeting
// from the copy that alice may change: he is dropped from it, or the meeting
// is not merged when he is its owner (it would lose its owner's invitation).
TEST_F(StandaloneCopyTest, MergeKeepsInviteesWhoRefuseOverlapsFromBeingOverbooked) {
  struct Case {
    const char* name;
    std::int32_t owner;
    std::vector<std::string> expected;  // the server's titles of the new meeting
    const char* heading;
  };
  const Case cases[] = {
      {"bob loses the meeting", 0, {"meet"}, "Events modified to prevent overbooking:\n"},
      {"bob's own meeting: not merged", 1, {}, "Events NOT merged to prevent overbooking:\n"},
  };
  // An entry in the record's dats with bob as owner and invitee is what states his refusal of
  // overlaps. It goes into remote_ because that is the record the merge is called with.
  auto refuses = evnew();
  refuses->owner = 1;
  refuses->database = "central";
  setbit(&refuses->invitees, 1);
  remote_->dats.push_back(std::move(refuses));
  // Starts at base_, the same time as the new meetings below, so bob cannot take part in both.
  auto busy = item("busy", 50, base_);
  busy->owner = 1;
  setbit(&busy->invitees, 1);
  setbit(&busy->changers, 1);
  store(db_, std::move(busy));
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = 60 + row++;
    copy_ = findstandalonedbdom();
    ASSERT_NE(copy_, nullptr);
    auto meet = item("meet", id, base_);
    meet->owner = c.owner;
    // alice may change the meeting in both rows, even where bob owns it. That leaves the overlap,
    // not missing rights, as the reason for the second row's empty result.
    setbit(&meet->changers, 0);
    meet->database = "__LOCAL__";
    meet->changedElsewhere = 1;
    store(copy_, std::move(meet), 1);

    std::optional<std::string> report;
    EXPECT_EQ(MergeLocalInfo(remote_, copy_, &report), 0);
    EXPECT_EQ(serverTitles(id), c.expected);
    // Fatal, because the checks after it dereference the report.
    ASSERT_TRUE(report.has_value());
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // report begins with the heading.
    EXPECT_EQ(report->rfind(c.heading, 0), 0u) << *report;
    EXPECT_NE(report->find("\tmeet: "), std::string::npos) << *report;
    // Clears the copy before the next row, so that the meeting of this row is not merged a second
    // time.
    std::filesystem::remove_all(copyPath("db/database/events"));
    std::filesystem::create_directories(copyPath("db/database/events"));
  }
}

TEST_F(StandaloneCopyTest, MergeThatCannotWriteReportsAFailure) {
  struct Case {
    const char* name;
    bool onServer;  // the copy's change replaces the server's version; else adds it
  };
  const Case cases[] = {
      {"a replacement the server refuses", true},
      {"an addition the server refuses", false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = 30 + row;
    const std::int32_t start = base_ + row * 86400;
    ++row;
    if (c.onServer) {
      auto server = item("server", id, start);
      server->modified = 100;
      store(db_, std::move(server));
    }
    auto local = item("copy", id, start);
    local->modified = 200;
    local->database = "__LOCAL__";
    local->changedElsewhere = 1;
    store(copy_, std::move(local), 1);
    ASSERT_EQ(replaceFileText(marker("usrname"), "alice"), 0);
    // Fetches still succeed, so the merge gets as far as sending its changes and fails there. Test
    // items are stored directly in db_ and do not pass through this switch.
    serverWriteFails_ = true;

    std::optional<std::string> report;
    EXPECT_EQ(MergeLocalInfo(remote_, copy_, &report), -1);

    serverWriteFails_ = false;
    // The same pointer is expected, not just any record: after a failed merge the copy must remain
    // in use with its unsent changes.
    EXPECT_EQ(findstandalonedbdom(), copy_) << "the copy's record stays";
    EXPECT_EQ(readFileText(marker("usrname")).value_or("?"), "alice");
  }
}

// Item and popup-note writes to the copy (here the main database) write the
// changed-by marker: the first change of the process rewrites it, later ones
// only write a missing one.
TEST_F(StandaloneCopyTest, ChangesToTheCopyWriteTheChangedByMarker) {
  enum Change { kItem, kNote };
  struct Case {
    const char* name;
    const char* before;  // the marker's text before the change; null: no marker
    Change change;
    const char* expected;
  };
  // The order of the rows matters, as they share the state of one process. The fixture's reset
  // makes the first row the first change, which turns "bob" into "alice"; the second row starts
  // with the same text and keeps it, because a change has already been made.
  const Case cases[] = {
      {"first item change of the process rewrites it", "bob", kItem, "alice"},
      {"a later item change keeps it", "bob", kItem, "bob"},
      {"a later note change writes a missing one", nullptr, kNote, "alice"},
      {"a later note change keeps it", "carol", kNote, "carol"},
  };
  // The marker is written for changes to the main database, so the copy takes that place here. It
  // also needs the users, to turn login user 0 into the name "alice".
  selectlogindbdom(copy_);
  copydbdomusers(db_, copy_);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so this also works when there is no marker
    // to remove.
    std::filesystem::remove(marker("usrname"));
    if (c.before != nullptr) {
      ASSERT_EQ(replaceFileText(marker("usrname"), c.before), 0);
    }
    CurrentDomainScope scope(copy_);
    if (c.change == kItem) {
      auto e = item("change", 20 + row, base_ + row * 3600);
      ASSERT_EQ(addItem(copy_, e.get()), 0);
    } else {
      ASSERT_EQ(putPopupNote("db/database/popupnotes/note.a00001", "title", nullptr, "text", 0), 0);
    }
    ++row;
    // A missing marker reads as "(none)", which differs from each expected name and so cannot pass
    // for one.
    EXPECT_EQ(readFileText(marker("usrname")).value_or("(none)"), c.expected);
  }
}

TEST_F(StandaloneCopyTest, OwnCopyNeedsBothMarkersOfThisUserAndHost) {
  struct Case {
    const char* name;
    const char* usrname;  // null: no marker
    bool remhost;         // CreateRemoteFile ran
    int expected;
  };
  // Only the first row has both markers in order. Each of the others spoils one condition: the
  // wrong name, no name, or no host.
  const Case cases[] = {
      {"changed by the login user for this host", "alice", true, 1},
      {"changed by another user", "bob", true, 0},
      {"no changed-by marker", nullptr, true, 0},
      {"no host marker", "alice", false, 0},
  };
  copydbdomusers(db_, copy_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker("usrname"));
    // Without this the last row would still find the host marker written by the row before it and
    // could not test its absence.
    std::filesystem::remove(marker("remhost"));
    if (c.usrname != nullptr) {
      ASSERT_EQ(replaceFileText(marker("usrname"), c.usrname), 0);
    }
    if (c.remhost) {
      ASSERT_EQ(CreateRemoteFile(remote_, copy_), 0);
      // The marker holds the host text given to remote_ in the constructor, which ties the copy to
      // that server.
      EXPECT_EQ(readFileText(marker("remhost")).value_or("?"), "calserver:2");
    }
    EXPECT_EQ(isOwnStandaloneCopy(remote_, copy_), c.expected);
  }
}

}  // namespace
}  // namespace tallro
