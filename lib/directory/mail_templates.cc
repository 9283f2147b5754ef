/*
 * Builds the subject and body of a notice from the site's own texts. The template file is read on
 * first need, split into a table by key and kept in g_templates; mailTemplateText picks the two
 * slots for the item's type and the kind of change and expands their % codes. A text the file does
 * not give stays unset, which leaves the fallback to the caller. The codes that name people
 * resolve the ids of each part under the scope of that part's database.
 */
#include "directory/mail_templates.h"

#include <cstdlib>
#include <ctime>

#include "directory/item_rights.h"
#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_time.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_files.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"

namespace tallro {
namespace {

// The order is bound to mailTemplateSlot: six keys for each item type, as subject and body pairs
// for new, changed and deleted. Moving a key would put its text into another notice.
constexpr const char* kKeys[MAIL_TEMPLATE_SLOTS] = {
    "NewEventSubject",    "NewEventBody",    "ModifyEventSubject", "ModifyEventBody",
    "DeleteEventSubject", "DeleteEventBody", "NewTodoSubject",     "NewTodoBody",
    "ModTodoSubject",     "ModTodoBody",     "DelTodoSubject",     "DelTodoBody",
    "NewMemoSubject",     "NewMemoBody",     "ModMemoSubject",     "ModMemoBody",
    "DelMemoSubject",     "DelMemoBody",
};

constexpr const char* kTimeFormat = "%I:%M%p %b %d, %Y";

// Loaded once per process, by the first notice that needs a text.
struct LoadedTemplates {
  bool loaded = false;
  MailTemplateTable table;
} g_templates;

int slotOfKey(std::string_view key) {
  for (std::size_t i = 0; i < MAIL_TEMPLATE_SLOTS; ++i)
    if (key == kKeys[i]) return static_cast<int>(i);
  return -1;
}

// The database whose names a part of an item holds: the one it names when
// that is known here, else the main one.
dbdom* partDomain(const Event* part) {
  if (!part->database.empty())
    if (dbdom* d = finddbdom(part->database)) return d;
  return maindbdom();
}

void appendTime(std::string* out, std::int32_t seconds) {
  struct tm broken = {};
  BreakDownTime(&seconds, &broken, 1);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, kTimeFormat, &broken);
  out->append(text, n);
}

void appendOwner(std::string* out, const Event* item) {
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    // The first part with an owner decides and ends the walk, so owners of later parts are not
    // named.
    if (part->owner < 0) continue;
    CurrentDomainScope scope(partDomain(part));
    out->append(part->owner == OWNER_ALL ? ALL_USERS_NAME : userdisplayname(part->owner));
    return;
  }
}

void appendInvitees(std::string* out, const Event* item) {
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    CurrentDomainScope scope(partDomain(part));
    appendUserNames(out, &part->invitees, 1);
    out->append(" ");
  }
}

void appendReaders(std::string* out, const Event* item) {
  // The test reads the first record's sets alone, and a single "All" then stands for the whole
  // item.
  if (isPublicPrivacy(&item->readers, &item->changers, item->owner)) {
    out->append("All");
    return;
  }
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    UserSet readers;
    copybits(&readers, &part->readers);
    // Invitees may see an item as readers do, as in mayViewEventFor, so %r names them too. Readers
    // {2} and invitees {2,5} give each name once.
    orbits(&readers, &part->invitees);
    if (countbits(&readers) == 0) continue;
    CurrentDomainScope scope(partDomain(part));
    appendUserNames(out, &readers, 1);
    out->append(" ");
  }
}

void appendChangers(std::string* out, const Event* item) {
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    UserSet changers;
    copybits(&changers, &part->changers);
    // The owner may change his item without being in the set, as in mayModifyEvent, so he is added
    // before the test for an empty set.
    if (part->owner >= 0) setbit(&changers, part->owner);
    if (countbits(&changers) == 0) continue;
    CurrentDomainScope scope(partDomain(part));
    appendUserNames(out, &changers, 1);
    out->append(" ");
  }
}

}  // namespace

int mailTemplateSlot(int type, int kind, bool body) {
  if (type < ITEM_EVENT || type > ITEM_REMINDER || kind < MAIL_NEW || kind > MAIL_DELETED)
    return -1;
  // Needs types and kinds that count from 1. Type 2, kind 3 and a body give 6 + 4 + 1 = 11, the
  // key DelTodoBody.
  return (type - 1) * 6 + (kind - 1) * 2 + (body ? 1 : 0);
}

const char* mailTemplateKey(std::size_t slot) {
  return slot < MAIL_TEMPLATE_SLOTS ? kKeys[slot] : nullptr;
}

MailTemplateTable parseMailTemplates(std::string_view text) {
  MailTemplateTable table;
  std::size_t at = 0;
  for (;;) {
    at = text.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) break;
    // The key is whatever stands before the next colon. A remainder without a colon ends the
    // parse, and the texts stored so far are kept.
    const std::size_t colon = text.find(':', at);
    if (colon == std::string_view::npos) break;
    const std::string_view key = text.substr(at, colon - at);
    at = colon + 1;
    // One line end after the colon is skipped, so a text may begin on the key's own line or on the
    // next.
    if (at < text.size() && (text[at] == '\n' || text[at] == '\r')) ++at;
    const std::size_t end = text.find("\n\n", at);
    std::string_view value;
    if (at < text.size() && text[at] == '\n') {
      ++at;  // an empty line right after the key: no text
    } else if (end == std::string_view::npos) {
      value = text.substr(at);
      // The last text has no empty line to end it, so its final line end is removed here.
      // "DelMemoBody:", a line end, "Gone" and a line end thus give "Gone", the same as in the
      // middle of the file.
      if (value.ends_with('\n')) value.remove_suffix(1);
      at = text.size();
    } else {
      value = text.substr(at, end - at);
      at = end + 2;
    }
    // An unknown key is dropped together with its text, and a repeated key replaces the earlier
    // text. An empty value is stored as an empty string, which differs from a slot that was never
    // set.
    if (const int slot = slotOfKey(key); slot >= 0) table[slot] = std::string(value);
  }
  return table;
}

namespace {

// 1 when a locale name can stand as one directory below the template root:
// it never leads out of it.
bool isLocaleDirectory(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // A plain char may be signed; bytes from 0x80 up would then be negative, fall below 0x20 and
    // be refused.
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> readMailTemplateFile(const std::string& root, const std::string& name,
                                                int local) {
  const char* lang = std::getenv("LANG");
  // The value becomes part of a path. If it cannot be one directory name, both locale lookups are
  // skipped and only the file directly in the root is tried.
  if (lang != nullptr && isLocaleDirectory(lang)) {
    if (auto text = getDbFileText(root + "/" + lang + "/" + name, local)) return text;
    std::string language;
    splitLocale(lang, &language, nullptr, nullptr);
    // The split gives a new name, so it is checked again; when it equals LANG, that directory has
    // just been tried.
    if (isLocaleDirectory(language) && language != lang) {
      if (auto text = getDbFileText(root + "/" + language + "/" + name, local)) return text;
    }
  }
  return getDbFileText(root + "/" + name, local);
}

void loadMailTemplates() {
  const DbPaths& paths = DbPaths::get();
  std::optional<std::string> text =
      readMailTemplateFile(paths.mailTemplateDir, paths.mailTemplateName, 0);
  g_templates.table = text ? parseMailTemplates(*text) : MailTemplateTable{};
  // Set even when no file was found: the empty table then stands, and later notices do not search
  // the disk again.
  g_templates.loaded = true;
}

void mailTemplateText(const Event* item, int kind, std::optional<std::string>* subject,
                      std::optional<std::string>* body, std::int32_t user) {
  if (!g_templates.loaded) loadMailTemplates();
  // Cleared before the early returns, so the caller never takes an old text for a template.
  subject->reset();
  body->reset();
  if (item == nullptr) return;
  const int subjectSlot = mailTemplateSlot(item->type, kind, false);
  if (subjectSlot < 0) return;
  const MailTemplateTable& table = g_templates.table;
  // The body slot directly follows its subject slot, so the one range check above covers both.
  if (table[subjectSlot]) *subject = expandMailTemplate(&*table[subjectSlot], item, user);
  if (table[subjectSlot + 1]) *body = expandMailTemplate(&*table[subjectSlot + 1], item, user);
}

std::optional<std::string> expandMailTemplate(const std::string* text, const Event* item,
                                              std::int32_t /*user*/) {
  if (text == nullptr || item == nullptr) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Steps on to the code letter; a single % at the end of the text gives nothing.
    if (++i == text->size()) break;
    switch ((*text)[i]) {
      case '%':
        out += '%';
        break;
      case 's':
        appendTime(&out, item->start.seconds);
        break;
      case 'e':
        appendTime(&out, item->end.seconds);
        break;
      case 't':
        // The scan runs over the template and not over `out`, so a % inside the title is left as
        // it is.
        out += item->title;
        break;
      case 'o':
        appendOwner(&out, item);
        break;
      case 'i':
        appendInvitees(&out, item);
        break;
      case 'r':
        appendReaders(&out, item);
        break;
      case 'w':
        appendChangers(&out, item);
        break;
      case 'n':
        out += '\n';
        break;
      default:
        // An unknown code gives nothing. So does %p for now: the popup notes
        // the user may read come with their display list (getPopupShowList).
        break;
    }
  }
  // Every backslash that starts a line becomes a blank.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] == '\\' && out[i - 1] == '\n') out[i] = ' ';
  return out;
}

std::size_t appendUserNames(std::string* text, const UserSet* set, int lineBreaks) {
  const std::size_t at = text->size();
  const std::size_t lineStart = text->rfind('\n');
  const std::string lastLine = lineStart == std::string::npos ? *text : text->substr(lineStart + 1);
  // userSetText continues the text it is given, so it gets only the unfinished last line. Its
  // result must begin with that line, because the append skips as many characters as the line has.
  const std::string line = userSetText(lastLine, set, lineBreaks);
  if (line.size() > lastLine.size()) text->append(line, lastLine.size());
  // The old length is the place where the added names start, or the end of the text when none were
  // added.
  return at;
}

// Resets the flag along with the table, so the next mailTemplateText reads the file again.
void ResetMailTemplatesForTesting() { g_templates = LoadedTemplates{}; }

}  // namespace tallro
