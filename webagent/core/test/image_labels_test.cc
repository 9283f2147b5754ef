/*
 * Checks that an image's file name yields its label, from the built-in texts or from a message
 * catalogue written for the test. Directories before the name are ignored, and an unknown or
 * incomplete name gives an empty string, not null.
 */
#include "webagent/core/image_labels.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/catalogue_root.h"

namespace tallro::webagent {
namespace {

TEST(ImageLabelsTest, ImagesAreNamedAsThePagesNameThem) {
  struct Case {
    const char* image;
    const char* label;
  } const cases[] = {
      {"setperm.gif", "Set Permissions"},
      {"/today.gif", "Today"},
      {"/icons/tallro/blogin.gif", "Log In Again"},
      {"shodatcp.gif", "Show Database"},
      {"tab12.gif", "Tabs: Title, Participants, Notes, Recurring, Permission"},
      // The spacer holds a place and says nothing.
      {"blankrecur.gif", ""},
      {"nosuch.gif", ""},
      {"setperm", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_STREQ(imageLabel(c.image), c.label);
  }
}

TEST(ImageLabelsTest, LabelsFollowTheLanguage) {
  tallro::testing::CatalogueRoot root;
  root.write("De", "$set 64\n1 Eingangskorb\n2 Tagesansicht\n3 Wochenansicht\n");
  catopen("tallro");
  setCatLanguage("De");
  // Two file names share entry 1 of the set, so one translation serves both.
  EXPECT_STREQ(imageLabel("inboxb.gif"), "Eingangskorb");
  EXPECT_STREQ(imageLabel("inbox2.gif"), "Eingangskorb");
  EXPECT_STREQ(imageLabel("/weekly.gif"), "Wochenansicht");
  // A label the catalogue lacks is the built-in one.
  EXPECT_STREQ(imageLabel("monthly.gif"), "Monthly");
  setCatLanguage("En_US");
  EXPECT_STREQ(imageLabel("inboxb.gif"), "In Box");
  // The language outlives the test, so it is cleared for those that follow.
  setCatLanguage(nullptr);
}

}  // namespace
}  // namespace tallro::webagent
