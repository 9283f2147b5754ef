#include "webagent/editor/form_user_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/domain_user_sets.h"
#include "store/item_record.h"
#include "testsupport/domain_user_set_members.h"
#include "webagent/editor/event_form.h"

namespace tallro::webagent {
namespace {

using testing::members;
using testing::usersOf;

TEST(FormUserListsTest, ReaderAndWriterEditsSkipWhoAlreadyHasTheRight) {
  std::unique_ptr<Event> item = std::make_unique<Event>();
  setbit(&item->readers, 4);
  setbit(&item->changers, 6);
  std::unique_ptr<EventForm> form = newEventForm();
  const std::unique_ptr<DomainUserSet> group = usersOf({4, 5, 6});
  applyReaderEdits(item.get(), form.get(), group.get());
  applyWriterEdits(item.get(), form.get(), group.get());
  EXPECT_EQ(members(form->readersAdded.get()), "5 6 ");
  // A reader may become a writer; a writer is one already.
  EXPECT_EQ(members(form->writersAdded.get()), "4 5 ");
  // Without an item everybody of the group is pending.
  std::unique_ptr<EventForm> fresh = newEventForm();
  applyReaderEdits(nullptr, fresh.get(), group.get());
  EXPECT_EQ(members(fresh->readersAdded.get()), "4 5 6 ");
}

}  // namespace
}  // namespace tallro::webagent
