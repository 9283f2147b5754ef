// The attendee list filtered by status across the databases of an item.
#include "directory/attendee_status.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/linked_databases.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::setOf;

using Members = std::vector<int>;

// Runs the status filters for events, to-dos and reminders over an item with a copy in two
// databases, and compares the users left in a selection. A selection is a linked list of named
// user sets, built by nodes() and read back by setsOf(); the filters rewrite its sets in place.
// Calls records what the two callbacks receive and which database is current meanwhile. The
// fixture logs in user 1 and stores rival meetings first, because the busy users come from stored
// meetings. The last test needs no fixture and swaps in a translated catalogue.
constexpr std::int32_t kHour = 3600;

// A list of nodes named after the databases, with the given sets.
std::unique_ptr<DomainUserSet> nodes(const std::vector<std::pair<const char*, Members>>& named) {
  // Nodes own their successors through next, so the caller keeps just the head. With no entries
  // the result is null.
  std::unique_ptr<DomainUserSet> first;
  DomainUserSet* last = nullptr;
  for (const auto& [name, members] : named) {
    auto node = std::make_unique<DomainUserSet>();
    node->domain = name;
    node->set = setOf(members);
    // Taken before the move, because node is empty afterwards and the next round has to hang its
    // own node on this one.
    DomainUserSet* raw = node.get();
    if (last == nullptr) {
      first = std::move(node);
    } else {
      last->next = std::move(node);
    }
    last = raw;
  }
  return first;
}

// Node sets by database name.
std::map<std::string, Members> setsOf(const DomainUserSet* list) {
  std::map<std::string, Members> all;
  // A null list gives an empty map. Two nodes of one name would collapse into the later one.
  for (; list != nullptr; list = list->next.get()) all[list->domain] = membersOf(list->set);
  return all;
}

// What a callback was given, in call order: database name and members.
struct Calls {
  std::vector<std::pair<std::string, Members>> seen;
  std::vector<dbdom*> current;  // the current domain during each call
  StatusSetCallback callback() {
    // The lambda holds a pointer to this object, so a Calls has to stay in place and outlive the
    // filter call it is passed to.
    return [this](dbdom* d, const UserSet& users) {
      seen.emplace_back(d->name, membersOf(users));
      current.push_back(curdbdom());
    };
  }
};

// A meeting of "here" and "far". Here: alice dropped out, bob accepted, carol
// is undecided; bob is busy in another meeting. Far: 0 accepted, 1 declined, 2
// dropped out, 3 has not answered; 0 and 3 are in another meeting, where 3
// declined. Only alice may schedule carol.
class AttendeeStatusTest : public testing::LinkedDatabasesTest {
 protected:
  AttendeeStatusTest() {
    // Reset before the login and again in the destructor, so that no login carries over between
    // tests.
    ResetSessionIdentityForTesting();
    SetLoginUser(1);
    // The four sets are invitees, accepted, declined and dropped out. Carol (2) is in both the
    // accepted and the declined set, and that is what counts as undecided.
    item_ = meeting("asked", "here", kNoon, kHour, {{0, 1, 2}, {1, 2}, {2}, {0}});
    testing::appendCopy(item_.get(),
                        meeting("asked", "far", kNoon, kHour, {{0, 1, 2, 3}, {0}, {1}, {2}}, -1));
    std::vector<std::unique_ptr<Event>> stored;
    stored.push_back(meeting("other", "here", kNoon, kHour, {{1}}));
    storeHere(std::move(stored));
    // Both 0 and 3 are invited to the rival meeting, but 3 is also in its declined set, so 0 alone
    // comes out as busy in far.
    farEvents_.append(meeting("other", "far", kNoon, kHour, {{0, 3}, {}, {3}}));
    std::unique_ptr<Event> carol = evnew();
    carol->owner = 2;
    // In a user's own record the declined set works as the list of those who may schedule that
    // user: with {0}, user 1 is refused carol.
    carol->declined = setOf({0});
    AddToDat(db_, carol.get());
  }
  ~AttendeeStatusTest() override { ResetSessionIdentityForTesting(); }

  std::unique_ptr<Event> item_;
  // Names the databases a filter has to cover. The sets stay empty; the starting users come from
  // each test's own selection.
  std::unique_ptr<DomainUserSet> databases_ = nodes({{"here", {}}, {"far", {}}});
};

TEST_F(AttendeeStatusTest, EventLabelsSelectPerDatabase) {
  struct Case {
    const char* label;
    Members here;
    Members far;
  };
  // Carol is undecided and so in neither Accepted nor Declined, yet she has responded. Available
  // and Unavailable split the invitees by the rival meetings, not by their answers: in far 0 is
  // busy, which leaves {1, 2, 3}, although 1 declined and 2 dropped out.
  const Case cases[] = {
      {"All", {0, 1, 2}, {0, 1, 2, 3}},
      {"Invited", {0, 1, 2}, {0, 1, 2, 3}},
      {"Accepted", {1}, {0}},
      {"Declined", {}, {1}},
      {"Undecided", {2}, {}},
      {"Responded", {0, 1, 2}, {0, 1, 2}},
      {"Oblivious", {}, {3}},
      {"Uninterested", {0}, {2}},
      {"Available", {0, 2}, {1, 2, 3}},
      {"Unavailable", {1}, {0}},
      {"Matched", {1, 2}, {0, 3}},  // left as they were
      {"accepted", {}, {}},         // labels are exact
      {"Delegated", {}, {}},        // a to-do label
      {nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label != nullptr ? c.label : "(null)");
    // This pair of sets is the expected answer of Matched alone. Any other label has to rewrite
    // the sets to pass, and an unknown or null label has to clear them.
    std::unique_ptr<DomainUserSet> selection = nodes({{"here", {1, 2}}, {"far", {0, 3}}});
    ASSERT_EQ(filterByEventStatus(item_.get(), nullptr, 1, selection.get(), c.label,
                                  databases_.get(), nullptr, nullptr),
              0);
    EXPECT_EQ(setsOf(selection.get()),
              (std::map<std::string, Members>{{"here", c.here}, {"far", c.far}}));
    // The current database is switched during the run, as the callback test shows, and the one
    // found at the start has to be back afterwards.
    EXPECT_EQ(curdbdom(), db_);
  }
  EXPECT_EQ(testing::chainLength(item_.get()), 2);
}

// The label selects invitees, yet the callbacks get other sets: the first the busy users, the
// second those whom the asking user 1 may not schedule. Each runs once per database, even when its
// set is empty, as the second one's is for far.
TEST_F(AttendeeStatusTest, EventCallbacksGetTheBusyAndTheUnschedulableUsers) {
  std::unique_ptr<DomainUserSet> selection = nodes({{"here", {}}});
  Calls rows;
  Calls lists;
  ASSERT_EQ(filterByEventStatus(item_.get(), nullptr, 1, selection.get(), "Invited",
                                databases_.get(), rows.callback(), lists.callback()),
            0);
  using Seen = std::vector<std::pair<std::string, Members>>;
  EXPECT_EQ(rows.seen, (Seen{{"here", {1}}, {"far", {0}}}));
  // Bob may not schedule carol; nothing restricts him in far.
  EXPECT_EQ(lists.seen, (Seen{{"here", {2}}, {"far", {}}}));
  // During a callback the current database is the one being reported, so code there that relies on
  // it sees the right one.
  EXPECT_EQ(rows.current, (std::vector<dbdom*>{db_, far_}));
  EXPECT_EQ(lists.current, (std::vector<dbdom*>{db_, far_}));
  // The node of a database the selection lacked was added.
  EXPECT_EQ(setsOf(selection.get()),
            (std::map<std::string, Members>{{"here", {0, 1, 2}}, {"far", {0, 1, 2, 3}}}));
}

TEST_F(AttendeeStatusTest, TheStoredVersionOfTheItemIsNotBusyWithItself) {
  std::unique_ptr<Event> stored = meeting("asked", "here", kNoon, kHour, {{0, 2}});
  // Copied before the move below, since storeHere takes the meeting over.
  std::unique_ptr<Event> except = evdup(stored.get());
  std::vector<std::unique_ptr<Event>> items;
  items.push_back(std::move(stored));
  storeHere(std::move(items));
  std::unique_ptr<DomainUserSet> selection = nodes({{"here", {}}});
  std::unique_ptr<DomainUserSet> here = nodes({{"here", {}}});
  // Without an exception the stored meeting makes alice and carol busy, and bob is busy through
  // the fixture's other meeting: {0, 1, 2}. Passing the duplicate takes the first two out and
  // leaves {1}. The selection is reused, so the second run also shows that an old answer is
  // replaced, not added to.
  for (Event* e : {static_cast<Event*>(nullptr), except.get()}) {
    SCOPED_TRACE(e == nullptr ? "without" : "with the stored version");
    ASSERT_EQ(filterByEventStatus(item_.get(), e, 1, selection.get(), "Unavailable", here.get(),
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(membersOf(selection->set), e == nullptr ? (Members{0, 1, 2}) : (Members{1}));
  }
}

TEST_F(AttendeeStatusTest, AFailedFetchFailsTheFilter) {
  farStatus_ = RemoteStatus::kFailed;
  // Here comes first in the list, so its answer, the invitees {0, 1, 2} less busy bob, is already
  // written when far fails. A caller that gets -1 therefore holds a selection that is part new and
  // part old.
  std::unique_ptr<DomainUserSet> selection = nodes({{"here", {1}}, {"far", {1}}});
  Calls lists;
  EXPECT_EQ(filterByEventStatus(item_.get(), nullptr, 1, selection.get(), "Available",
                                databases_.get(), nullptr, lists.callback()),
            -1);
  // Here was done; far's node is as it was, not an empty answer.
  EXPECT_EQ(setsOf(selection.get()),
            (std::map<std::string, Members>{{"here", {0, 2}}, {"far", {1}}}));
  // The callback ran for here alone; a failed database is not reported with an empty set.
  EXPECT_EQ(lists.seen.size(), 1u);
  EXPECT_EQ(curdbdom(), db_);
  // Without a time nothing is fetched, and nothing fails.
  item_->start.seconds = TIME_UNSET;
  // farStatus_ still says failed, so the 0 shows that far was not asked.
  EXPECT_EQ(filterByEventStatus(item_.get(), nullptr, 1, selection.get(), "Available",
                                databases_.get(), nullptr, nullptr),
            0);
  // A missing selection is an error of its own: the item still has no time, so a failed fetch
  // cannot be the cause of this -1.
  EXPECT_EQ(filterByEventStatus(item_.get(), nullptr, 1, nullptr, "All", databases_.get(), nullptr,
                                nullptr),
            -1);
}

TEST_F(AttendeeStatusTest, ADatabaseWithoutACopyInvitesNobody) {
  std::unique_ptr<Event> lone = meeting("lone", "here", kNoon, kHour, {{0, 1}, {1}});
  // Far starts with 3, so the empty set expected below proves that its node was cleared and not
  // skipped.
  std::unique_ptr<DomainUserSet> selection = nodes({{"here", {}}, {"far", {3}}});
  ASSERT_EQ(filterByEventStatus(lone.get(), nullptr, 1, selection.get(), "Invited",
                                databases_.get(), nullptr, nullptr),
            0);
  EXPECT_EQ(setsOf(selection.get()),
            (std::map<std::string, Members>{{"here", {0, 1}}, {"far", {}}}));
  // The filter made no copy for far.
  EXPECT_EQ(testing::chainLength(lone.get()), 1);
}

TEST_F(AttendeeStatusTest, ANodeWithoutANameStandsForTheMainDatabase) {
  std::unique_ptr<DomainUserSet> selection = nodes({{"", {}}});
  std::unique_ptr<DomainUserSet> unnamed = nodes({{"", {}}});
  Calls rows;
  ASSERT_EQ(filterByEventStatus(item_.get(), nullptr, 1, selection.get(), "Accepted", unnamed.get(),
                                rows.callback(), nullptr),
            0);
  // The answer is in the head, the unnamed node itself, not in a second node added under the name
  // here.
  EXPECT_EQ(membersOf(selection->set), Members{1});
  EXPECT_EQ(rows.seen, (std::vector<std::pair<std::string, Members>>{{"here", {1}}}));
}

// A to-do delegated to alice, bob and carol here (bob has seen it, carol
// completed it) and to 0 and 3 in far (both have seen it, nobody completed).
TEST_F(AttendeeStatusTest, TodoLabels) {
  item_->type = ITEM_TODO;
  item_->nextCopy->type = ITEM_TODO;
  // Seen is read from the accepted set and Complete from the completions. Carol has completed the
  // to-do without being in the accepted set, so she is both complete and oblivious. The event's
  // declined and dropped-out sets are still on the item and change nothing.
  item_->accepted = setOf({1});
  item_->completions.push_back({2, {kNoon, 480, 0}});
  item_->nextCopy->invitees = setOf({0, 3});
  item_->nextCopy->accepted = setOf({0, 3});
  struct Case {
    const char* label;
    Members here;
    Members far;
  };
  // All means the users of the database, not the delegates: far gives {0, 1, 2, 3} for All but {0,
  // 3} for Delegated. Incomplete is the delegates less those with a completion, here {0, 1, 2}
  // less {2}. Invited and Sent belong to other kinds of item and select nobody.
  const Case cases[] = {
      {"All", {0, 1, 2}, {0, 1, 2, 3}},
      {"Delegated", {0, 1, 2}, {0, 3}},
      {"Complete", {2}, {}},
      {"Incomplete", {0, 1}, {0, 3}},
      {"Seen", {1}, {0, 3}},
      {"Oblivious", {0, 2}, {}},
      {"Matched", {1, 2}, {0, 3}},
      {"Invited", {}, {}},
      {"Sent", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<DomainUserSet> selection = nodes({{"here", {1, 2}}, {"far", {0, 3}}});
    Calls rows;
    Calls lists;
    ASSERT_EQ(filterByTodoStatus(item_.get(), nullptr, 1, selection.get(), c.label,
                                 databases_.get(), rows.callback(), lists.callback()),
              0);
    EXPECT_EQ(setsOf(selection.get()),
              (std::map<std::string, Members>{{"here", c.here}, {"far", c.far}}));
    using Seen = std::vector<std::pair<std::string, Members>>;
    // Nobody is busy for a to-do, but the first callback still runs for both databases. The
    // scheduling limits apply as for events.
    EXPECT_EQ(rows.seen, (Seen{{"here", {}}, {"far", {}}}));
    EXPECT_EQ(lists.seen, (Seen{{"here", {2}}, {"far", {}}}));
  }
  // Even with a callback for busy users, a to-do causes no fetch from far.
  EXPECT_EQ(farFetches_, 0);
}

TEST_F(AttendeeStatusTest, ReminderLabels) {
  item_->type = ITEM_REMINDER;
  item_->nextCopy->type = ITEM_REMINDER;
  struct Case {
    const char* label;
    Members here;
    Members far;
  };
  // Seen is the accepted set and Oblivious the invitees outside it. Other answers do not count: in
  // far 1 declined and 2 dropped out, yet both are oblivious along with 3, where the event label
  // gives {3}.
  const Case cases[] = {
      {"All", {0, 1, 2}, {0, 1, 2, 3}},
      {"Sent", {0, 1, 2}, {0, 1, 2, 3}},
      {"Seen", {1, 2}, {0}},
      {"Oblivious", {0}, {1, 2, 3}},
      {"Matched", {1, 2}, {0, 3}},
      {"Delegated", {}, {}},
      {"Accepted", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<DomainUserSet> selection = nodes({{"here", {1, 2}}, {"far", {0, 3}}});
    ASSERT_EQ(filterByReminderStatus(item_.get(), nullptr, 1, selection.get(), c.label,
                                     databases_.get(), nullptr, nullptr),
              0);
    EXPECT_EQ(setsOf(selection.get()),
              (std::map<std::string, Members>{{"here", c.here}, {"far", c.far}}));
  }
}

TEST_F(AttendeeStatusTest, StatusRows) {
  setbit(db_->administrators.get(), 0);
  struct Case {
    const char* name;
    std::int32_t login;
    std::int32_t user;
    int kind;
    Members expected;
  };
  // The login and the asking user are separate inputs. With user 1 asking, a login of
  // administrator 0 lifts the limit on carol for a reminder, but for a to-do she is still
  // reported.
  const Case cases[] = {
      {"bob may not schedule carol", 1, 1, STATUS_EVENT, {2}},
      {"alice may schedule everybody", 1, 0, STATUS_EVENT, {}},
      {"reminder, no administrator", 1, 1, STATUS_REMINDER, {2}},
      {"reminder, administrator at home", 0, 1, STATUS_REMINDER, {}},
      {"to-do, administrator at home", 0, 1, STATUS_TODO, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the login of the previous row before the next one is set.
    ResetSessionIdentityForTesting();
    SetLoginUser(c.login);
    Calls calls;
    statusRows(db_, c.user, c.kind, calls.callback());
    EXPECT_EQ(calls.seen, (std::vector<std::pair<std::string, Members>>{{"here", c.expected}}));
  }
  // A null callback is allowed; the call just has to return.
  statusRows(db_, 1, STATUS_EVENT, nullptr);
}

TEST_F(AttendeeStatusTest, UserSetOfDomain) {
  std::unique_ptr<DomainUserSet> selection = nodes({{"here", {1}}, {"far", {2}}});
  EXPECT_EQ(userSetOfDomain(db_, selection.get()), selection.get());
  EXPECT_EQ(userSetOfDomain(far_, selection.get()), selection->next.get());
  EXPECT_EQ(userSetOfDomain(nullptr, selection.get()), selection.get());
  dbdom* other = newdbdom("");
  setdbdomname(other, "other");
  // A database that the list lacks gives null, so a caller has to check the result before using
  // it.
  EXPECT_EQ(userSetOfDomain(other, selection.get()), nullptr);
}

// A German catalogue: the labels are the catalogue texts.
TEST(TranslatedStatusLabelsTest, LabelsAreTheCatalogueTexts) {
  testing::ScopedDomains domains;
  testing::CatalogueRoot root;
  // Messages are read in order; set 8 needs its lines up to 25.
  std::string set8 = "$set 8\n";
  for (int n = 1; n <= 25; ++n) {
    const char* text = n == 9 ? "Ahnungslos" : n == 24 ? "Gesehen" : n == 25 ? "Gesendet" : "-";
    set8 += std::to_string(n) + " " + text + "\n";
  }
  root.write("De", "$set 7\n1 Alle\n" + set8);
  catopen("tallro");
  setCatLanguage("De");
  dbdom* d = newdbdom("");
  setdbdomname(d, "main");
  initdbdoms(d);
  // User 2 is in the database but not invited below, which keeps Alle {0, 1, 2} apart from
  // Gesendet {0, 1}.
  for (int u = 0; u < 3; ++u) setbit(d->allUsers.get(), u);
  std::unique_ptr<Event> reminder = evnewreminder();
  reminder->invitees = setOf({0, 1});
  reminder->accepted = setOf({1});
  struct Case {
    const char* label;
    Members expected;
  };
  const Case cases[] = {
      {"Alle", {0, 1, 2}}, {"Gesendet", {0, 1}}, {"Gesehen", {1}}, {"Ahnungslos", {0}},
      {"All", {}},         {"Seen", {}},  // the English texts are other labels here
      {"Matched", {2}},                   // a message the catalogue lacks keeps its built-in text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starting with 2 tells a label that clears the set from one that leaves it alone: All ends
    // empty, Matched keeps {2}.
    std::unique_ptr<DomainUserSet> selection = nodes({{"", {2}}});
    std::unique_ptr<DomainUserSet> databases = nodes({{"", {}}});
    ASSERT_EQ(filterByReminderStatus(reminder.get(), nullptr, 0, selection.get(), c.label,
                                     databases.get(), nullptr, nullptr),
              0);
    EXPECT_EQ(membersOf(selection->set), c.expected);
  }
}

}  // namespace
}  // namespace tallro
