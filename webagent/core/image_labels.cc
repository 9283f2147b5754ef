/*
 * Turns an image's file name or a tab's position into label text, and that text into an alt
 * attribute. Each lookup yields a pointer to a table row or null, and two shared helpers take it
 * from there: textOf asks the message catalogue at each call, and altOf wraps the text as markup.
 * The public functions only join a lookup to a helper, so the plain label and the alt attribute of
 * one image come from the same row. Null means that there is no label and ends as an empty string
 * or an empty alt, not as an error.
 */
#include "webagent/core/image_labels.h"

#include "runtime/message_catalogues.h"
#include "webagent/core/page_frame.h"

namespace tallro::webagent {
namespace {

// One row type serves both kinds of table: kLabels rows are found by file name, tab rows by their
// index, which is why the latter leave the image empty.
struct ImageLabel {
  // Bare file name without a folder. The match is exact, case included, so "Baddnote.gif" and
  // "addnote.gif" are different images.
  std::string_view image;
  int message;  // in IMAGE_LABEL_SET
  // The default text for catgets, also handed to catalogueTextLanguage together with the text that
  // was found.
  const char* english;
};

// Images that show the same thing share a message; the catalogue lists the
// messages in this order of their numbers.
constexpr ImageLabel kLabels[] = {
    {"inboxb.gif", 1, "In Box"},
    {"inbox2.gif", 1, "In Box"},
    {"daily.gif", 2, "Daily"},
    {"weekly.gif", 3, "Weekly"},
    {"monthly.gif", 4, "Monthly"},
    {"browse.gif", 5, "Browse"},
    {"browse2.gif", 5, "Browse"},
    {"proxy.gif", 6, "Proxy"},
    {"proxy2.gif", 6, "Proxy"},
    {"goto.gif", 7, "Go To"},
    {"goto2.gif", 7, "Go To"},
    {"find.gif", 8, "Find"},
    {"find2.gif", 8, "Find"},
    {"secure.gif", 9, "Security"},
    {"secure2.gif", 9, "Security"},
    {"help.gif", 10, "Help"},
    {"today.gif", 11, "Today"},
    {"todayl.gif", 12, "Previous Day"},
    {"todayr.gif", 13, "Next Day"},
    {"u.gif", 14, "Top"},
    {"m.gif", 15, "Meetings"},
    {"t.gif", 16, "Tasks"},
    {"r.gif", 17, "Reminders"},
    {"a.gif", 18, "Notes"},
    {"d.gif", 19, "End"},
    {"meeting1.gif", 20, "Meeting"},
    {"task1.gif", 21, "Task"},
    {"remind1.gif", 22, "Reminder"},
    {"addnote.gif", 18, "Notes"},
    {"meeting2.gif", 23, "New Meeting"},
    {"task2.gif", 24, "New Task"},
    {"remind2.gif", 25, "New Reminder"},
    {"recur.gif", 26, "Recurring"},
    {"recur2.gif", 26, "Recurring"},
    {"papclip.gif", 27, "Notes attached"},
    {"ckbox.gif", 28, "Not completed"},
    {"ckboxck.gif", 29, "Completed"},
    {"inbox2b.gif", 30, "In Box: waiting for your answer"},
    {"tabs1.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tabs2.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tabs3.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tabs4.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tabs5.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab6.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab7.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab8.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab9.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab10.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab11.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab12.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab13.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab14.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tab15.gif", 31, "Tabs: Title, Participants, Notes, Recurring, Permission"},
    {"tabperm.gif", 32, "Tabs: Permissions, Password"},
    {"tabpass.gif", 32, "Tabs: Permissions, Password"},
    {"adarrow.gif", 33, "Add"},
    {"adarrowb.gif", 33, "Add"},
    {"adarrowp.gif", 33, "Add"},
    {"removea.gif", 34, "Remove"},
    {"removeb.gif", 34, "Remove"},
    {"removep.gif", 34, "Remove"},
    {"blogin.gif", 35, "Log In Again"},
    {"shodata.gif", 36, "Show Database"},
    {"shodatab.gif", 36, "Show Database"},
    {"shodatcp.gif", 36, "Show Database"},
    {"shodatap.gif", 36, "Show Database"},
    {"shogroup.gif", 37, "Show Group"},
    {"shogroupb.gif", 37, "Show Group"},
    {"shogrupcp.gif", 37, "Show Group"},
    {"shogrupp.gif", 37, "Show Group"},
    {"shoavail.gif", 38, "Show Availability"},
    {"shoavail2.gif", 38, "Show Availability"},
    {"hideavail.gif", 39, "Hide Availability"},
    {"select.gif", 40, "Select"},
    {"selectp.gif", 40, "Select"},
    {"seleccp.gif", 40, "Select"},
    {"shoresp.gif", 41, "Show Responses"},
    {"shostat.gif", 42, "Show Status"},
    {"viewatt.gif", 43, "View Note"},
    {"creatnew.gif", 44, "Create New"},
    {"Baddnote.gif", 45, "Add Note"},
    {"Bmodnote.gif", 46, "Change Note"},
    {"BDnote.gif", 47, "Delete Note"},
    {"setcrit.gif", 48, "Set Criteria"},
    {"setperm.gif", 49, "Set Permissions"},
    {"setrecur.gif", 50, "Set Interval"},
    {"view.gif", 51, "View"},
    {"show.gif", 52, "Show"},
    {"setmeet.gif", 53, "Set Meeting Time"},
    {"findfree.gif", 54, "Find Free Time"},
    {"findnext.gif", 55, "Find Next"},
    {"return.gif", 56, "Return"},
    {"viewfind.gif", 57, "View Item"},
    {"enter.gif", 58, "Enter"},
    {"verify.gif", 59, "Verify"},
};

// Each tab of the editor's bar is a button of its own, named by its label.
constexpr ImageLabel kEditorTabs[EDITOR_TAB_COUNT] = {
    {"", 60, "Title"},     {"", 61, "Participants"}, {"", 62, "Notes"},
    {"", 63, "Recurring"}, {"", 64, "Permission"},
};

// And so is each tab of the Security page's.
constexpr ImageLabel kSecurityTabs[SECURITY_TAB_COUNT] = {
    {"", 65, "Permissions"},
    {"", 66, "Password"},
};

// Needs a row, not null; callers test for that first. The English goes along as the default, so a
// message the catalogue lacks still has a label.
const char* textOf(const ImageLabel& label) {
  return catgets(processCatalogue(), IMAGE_LABEL_SET, label.message, label.english);
}

Markup altOf(const ImageLabel* label) {
  // The attribute is written even without a label: an empty alt marks an image as decoration,
  // while without any alt a screen reader may read out the file name.
  if (label == nullptr) return Markup("alt=\"\"");
  const char* text = textOf(*label);
  // A null language adds no lang attribute and falls through to the plain form below.
  if (const char* language = catalogueTextLanguage(text, label->english))
    return formatMarkup("alt=\"%s\" lang=\"%s\"", text, language);
  return formatMarkup("alt=\"%s\"", text);
}

// Scans kLabels from the top and returns the first match, so "/today.gif" becomes "today.gif" and
// finds message 11. The pointer refers to a constant table and stays valid.
const ImageLabel* labelOfImage(std::string_view image) {
  if (const std::size_t slash = image.rfind('/'); slash != std::string_view::npos) {
    // Only what follows the last slash counts. A name ending in a slash becomes empty and finds
    // nothing, as no kLabels row has an empty name.
    image.remove_prefix(slash + 1);
  }
  for (const ImageLabel& label : kLabels) {
    if (label.image == image) return &label;
  }
  return nullptr;
}

// The count must be the length of the array, since it is the only upper bound on the index.
const ImageLabel* tabLabel(const ImageLabel* tabs, int count, int tab) {
  // With the five editor tabs, 0 to 4 give a row, while -1 and 5 give null before an element is
  // touched.
  return tab >= 0 && tab < count ? &tabs[tab] : nullptr;
}

}  // namespace

const char* securityTabLabel(int tab) {
  const ImageLabel* label = tabLabel(kSecurityTabs, SECURITY_TAB_COUNT, tab);
  return label != nullptr ? textOf(*label) : "";
}

Markup securityTabAlt(int tab) { return altOf(tabLabel(kSecurityTabs, SECURITY_TAB_COUNT, tab)); }

const char* editorTabLabel(int tab) {
  const ImageLabel* label = tabLabel(kEditorTabs, EDITOR_TAB_COUNT, tab);
  return label != nullptr ? textOf(*label) : "";
}

Markup editorTabAlt(int tab) { return altOf(tabLabel(kEditorTabs, EDITOR_TAB_COUNT, tab)); }

// An unknown image gives an empty string rather than null, so the result can be used as text
// without a test.
const char* imageLabel(std::string_view image) {
  const ImageLabel* label = labelOfImage(image);
  return label != nullptr ? textOf(*label) : "";
}

Markup imageAlt(std::string_view image) { return altOf(labelOfImage(image)); }

}  // namespace tallro::webagent
