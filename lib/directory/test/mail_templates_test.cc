/*
 * Checks the way from a template file to the text of a notice: choosing the file by LANG, parsing
 * its entries into a table with a slot per item type, kind of notice and subject or body, and
 * expanding the % codes from an item. These steps are tested one by one, and then together through
 * mailTemplateText. That function keeps its table for the whole process, so its test clears it
 * before and after, or it would see or leave behind foreign texts.
 */
#include "directory/mail_templates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/item_record.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/notice_site.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the site's user names

// Keeps three outcomes apart: no slot for this type and kind, a slot without an entry, and an
// entry with empty text, which comes back as "".
std::string slotText(const MailTemplateTable& table, int type, int kind, bool body) {
  const int slot = mailTemplateSlot(type, kind, body);
  if (slot < 0) return "(no slot)";
  return table[slot] ? *table[slot] : "(none)";
}

TEST(MailTemplatesTest, KeysBySlot) {
  EXPECT_STREQ(mailTemplateKey(mailTemplateSlot(ITEM_EVENT, MAIL_NEW, false)), "NewEventSubject");
  EXPECT_STREQ(mailTemplateKey(mailTemplateSlot(ITEM_EVENT, MAIL_CHANGED, true)),
               "ModifyEventBody");
  EXPECT_STREQ(mailTemplateKey(mailTemplateSlot(ITEM_EVENT, MAIL_DELETED, false)),
               "DeleteEventSubject");
  EXPECT_STREQ(mailTemplateKey(mailTemplateSlot(ITEM_TODO, MAIL_CHANGED, false)), "ModTodoSubject");
  EXPECT_STREQ(mailTemplateKey(mailTemplateSlot(ITEM_REMINDER, MAIL_DELETED, true)), "DelMemoBody");
  EXPECT_EQ(mailTemplateSlot(ITEM_EVENT, MAIL_NEW_OR_CHANGED, false), -1);
  EXPECT_EQ(mailTemplateSlot(ITEM_ANY, MAIL_NEW, false), -1);
  EXPECT_EQ(mailTemplateKey(MAIL_TEMPLATE_SLOTS), nullptr);
}

// The grammar of the template file, read through the new-meeting subject and body.
TEST(MailTemplatesTest, ParsesEntries) {
  struct Case {
    const char* name;
    const char* text;
    const char* subject;
    const char* body;
  };
  // One line break after the colon is skipped and the text runs to the next empty line. So
  // "NewEventSubject:\n\n" is an entry with empty text, not a missing one. At the end of the file
  // one line feed or none will do. Codes such as %t stay as they are until expansion.
  const Case cases[] = {
      {"two entries, each ended by an empty line",
       "NewEventSubject:\nInvitation: %t\n\nNewEventBody:\n%o has invited you.%nInvitees: %i\n\n",
       "Invitation: %t", "%o has invited you.%nInvitees: %i"},
      {"text on the key's line keeps the blank after the colon", "NewEventSubject: Hello\n\n",
       " Hello", "(none)"},
      {"a carriage return after the colon is skipped", "NewEventSubject:\rHi\n\n", "Hi", "(none)"},
      {"blanks, tabs and line feeds before an entry", " \t\n\nNewEventBody:\nline 1\nline 2\n\n",
       "(none)", "line 1\nline 2"},
      {"unknown keys are skipped whole", "Greeting:\nhello\nthere\n\nNewEventSubject:\nS\n\n", "S",
       "(none)"},
      {"the last entry ends with a single line feed", "NewEventSubject:\nS\n", "S", "(none)"},
      {"the last entry ends without a line feed", "NewEventSubject:\nSubject", "Subject", "(none)"},
      {"an entry without text", "NewEventSubject:\n\nNewEventBody:\nB\n\n", "", "B"},
      {"a later entry of the same key wins", "NewEventSubject:\nA\n\nNewEventSubject:\nB\n\n", "B",
       "(none)"},
      {"text without a key", "just some text\n", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MailTemplateTable table = parseMailTemplates(c.text);
    EXPECT_EQ(slotText(table, ITEM_EVENT, MAIL_NEW, false), c.subject);
    EXPECT_EQ(slotText(table, ITEM_EVENT, MAIL_NEW, true), c.body);
  }
}

TEST(MailTemplatesTest, AllEighteenKeys) {
  std::string text;
  // Three types, three kinds and two parts make the 18 slots. Each gets its own number as text, so
  // that two keys mixed up would show.
  for (std::size_t slot = 0; slot < MAIL_TEMPLATE_SLOTS; ++slot)
    text += std::string(mailTemplateKey(slot)) + ":\ntext " + std::to_string(slot) + "\n\n";
  const MailTemplateTable table = parseMailTemplates(text);
  for (std::size_t slot = 0; slot < MAIL_TEMPLATE_SLOTS; ++slot) {
    ASSERT_TRUE(table[slot]) << slot;
    EXPECT_EQ(*table[slot], "text " + std::to_string(slot));
  }
}

// A meeting of west owned by smith with bob and frank invited, and a part in
// east with ivy.
std::unique_ptr<Event> sampleMeeting() {
  std::unique_ptr<Event> item = evnew();
  item->title = "Budget review";
  item->owner = kSmith;
  item->invitees = setOf({kBob, kFrank});
  item->start = {Utc(1998, 3, 5, 9, 30), 0, 0};
  item->end = {Utc(1998, 3, 5, 14, 0), 0, 0};
  item->database = "west";
  // This part has no title, owner or times of its own; codes such as %t and %s are answered from
  // the head item, while %i goes through both parts.
  std::unique_ptr<Event> east = evnew();
  east->database = "east";
  east->invitees = setOf({kIvy});
  appendCopy(item.get(), std::move(east));
  return item;
}

TEST(MailTemplatesTest, ExpandsCodes) {
  struct Case {
    const char* name;
    const char* text;
    const char* expanded;
    bool makePrivate;
  };
  const Case cases[] = {
      {"plain text", "Hello", "Hello", false},
      {"a percent sign", "100%% sure", "100% sure", false},
      {"title", "Invitation: %t", "Invitation: Budget review", false},
      {"start and end", "%s to %e", "09:30AM Mar 05, 1998 to 02:00PM Mar 05, 1998", false},
      {"owner's full name", "by %o", "by Ann Smith", false},
      {"invitees of each part, in its own database", "[%i]", "[Bob Jones, Frank Hill Ivy East ]",
       false},
      {"a public item is read by all", "%r", "All", false},
      {"readers with the invitees of each part", "%r", "Bob Jones, Frank Hill, Gina Lee Ivy East ",
       true},
      {"changers with the owner", "%w", "Ann Smith ", false},
      {"line feed", "a%nb", "a\nb", false},
      {"an unknown code gives nothing", "a%qb", "ab", false},
      {"a percent sign that ends the text", "end%", "end", false},
      {"a backslash that starts a line", "a%n\\b\\", "a\n b\\", false},
  };
  RequireZoneFiles();
  ScopedTz tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site;
    std::unique_ptr<Event> item = sampleMeeting();
    item->changers = setOf({kSmith});
    // Without readers the item counts as public, so this set is what turns %r from "All" into a
    // list of names.
    if (c.makePrivate) item->readers = setOf({kGina});
    const std::string text = c.text;
    EXPECT_EQ(expandMailTemplate(&text, item.get(), kBob), c.expanded);
  }
  NoticeSite site;
  std::unique_ptr<Event> item = sampleMeeting();
  EXPECT_EQ(expandMailTemplate(nullptr, item.get(), kBob), std::nullopt);
}

// The file of the language LANG names, else of its language part, else the
// database's own; a LANG that is no plain directory name is not followed.
TEST(MailTemplatesTest, TemplateFilePerLanguage) {
  struct Case {
    const char* name;
    const char* lang;  // nullptr: unset
    std::vector<const char*> files;
    const char* text;  // nullptr: none
  };
  // The first row has all three files and so shows the order of preference. The last three rows
  // put a file where LANG would lead and still expect the database's own.
  const Case cases[] = {
      {"the full locale's directory", "de_DE.UTF-8", {"de_DE.UTF-8", "de", ""}, "de_DE.UTF-8"},
      {"the language part", "de_DE.UTF-8", {"de", ""}, "de"},
      {"the database's own file", "de_DE.UTF-8", {"fr", ""}, ""},
      {"LANG unset", nullptr, {"de", ""}, ""},
      {"a plain language name", "fr", {"fr", ""}, "fr"},
      {"no file at all", "de_DE", {}, nullptr},
      {"a LANG that leads out of the tree", "../outside", {"../outside", ""}, ""},
      {"a LANG of the parent directory", "..", {"..", ""}, ""},
      {"a LANG with a path", "de/../../outside", {"../outside", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeSite site;
    ScopedEnv lang("LANG", c.lang);
    // Each file holds the name of its directory, so the text read back tells which one was chosen.
    // The database's own file is therefore empty, and its "" differs from nullopt, which means no
    // file.
    for (const char* dir : c.files) {
      const std::string sub = *dir ? std::string(dir) + "/" : std::string();
      writeFile(site.path("db/database/" + sub + "mailmsg"), dir);
    }
    const std::optional<std::string> text = readMailTemplateFile("db/database", "mailmsg", 0);
    if (c.text == nullptr) {
      EXPECT_EQ(text, std::nullopt);
    } else {
      EXPECT_EQ(text, std::optional<std::string>(c.text));
    }
  }
}

TEST(MailTemplatesTest, TextsLoadOncePerProcess) {
  RequireZoneFiles();
  ScopedTz tz("UTC0");
  NoticeSite site;
  ScopedEnv lang("LANG", nullptr);
  ResetMailTemplatesForTesting();
  writeFile(site.path("db/database/mailmsg"),
            "ModifyEventSubject:\nChanged: %t\n\nModifyEventBody:\nNow at %s\n\n"
            "ModTodoSubject:\nTo-do %t\n\n");
  std::unique_ptr<Event> item = sampleMeeting();
  std::optional<std::string> subject;
  std::optional<std::string> body;
  mailTemplateText(item.get(), MAIL_CHANGED, &subject, &body, kBob);
  EXPECT_EQ(subject, std::optional<std::string>("Changed: Budget review"));
  EXPECT_EQ(body, std::optional<std::string>("Now at 09:30AM Mar 05, 1998"));
  // The file has no entry for a new event, so both values must be cleared, not left with the texts
  // of the call above.
  mailTemplateText(item.get(), MAIL_NEW, &subject, &body, kBob);
  EXPECT_EQ(subject, std::nullopt);
  EXPECT_EQ(body, std::nullopt);

  writeFile(site.path("db/database/mailmsg"), "ModifyEventSubject:\nOther\n\n");
  mailTemplateText(item.get(), MAIL_CHANGED, &subject, &body, kBob);
  EXPECT_EQ(subject, std::optional<std::string>("Changed: Budget review")) << "kept from before";
  // The rewritten file has no to-do entry, so this subject shows that the first load kept the
  // entries of other types as well.
  item->type = ITEM_TODO;
  mailTemplateText(item.get(), MAIL_CHANGED, &subject, &body, kBob);
  EXPECT_EQ(subject, std::optional<std::string>("To-do Budget review"));
  ResetMailTemplatesForTesting();
}

TEST(MailTemplatesTest, AppendUserNames) {
  NoticeSite site;
  std::string text = "Invitees: ";
  const UserSet set = setOf({kSmith, kBob, kGina});
  // The result is the length of the text before the names, here 10 for "Invitees: ", which tells
  // where they begin.
  EXPECT_EQ(appendUserNames(&text, &set, 1), 10u);
  EXPECT_EQ(text, "Invitees: Ann Smith, Bob Jones, Gina Lee");

  // A name that would pass column 78 of the last line goes on a new line.
  text = "x\n" + std::string(60, '.');
  // The dots and "Ann Smith, " take 71 columns; "Bob Jones" would end at 80, past 78, and goes on
  // a new line. Columns count from the last line feed.
  appendUserNames(&text, &set, 1);
  EXPECT_EQ(text, "x\n" + std::string(60, '.') + "Ann Smith, \nBob Jones, Gina Lee");
  text = std::string(60, '.');
  appendUserNames(&text, &set, 0);
  EXPECT_EQ(text, std::string(60, '.') + "Ann Smith, Bob Jones, Gina Lee");
  const UserSet none;
  text = "none: ";
  EXPECT_EQ(appendUserNames(&text, &none, 1), 6u);
  EXPECT_EQ(text, "none: ");
}

}  // namespace
}  // namespace tallro
