/*
 * Decides which notes of an item a user may read or has yet to see, lists them for display, and
 * carries recipients and seen marks over when items change. An entry's own sets are asked first;
 * where they do not settle it, getPopupNote fetches the file's header and mayReadPopupNote judges
 * its owner and readers. Answers depend on the main, current and login domains. getPopupShowList
 * fills a PopupShowList, which the next... functions hand out by one shared cursor. Blanked notes
 * and withdrawn recipients are stored through modifyItem, which also gets a duplicate of the item
 * as it was.
 */
#include "store/popup_note_rights.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/week_file_writing.h"

namespace tallro {

namespace {

constexpr int kWrapColumn = 80;
constexpr std::size_t kTitlePart = 14;

// 1 when the local file of the note is known to be missing.
bool noteFileMissing(const std::string& name) {
  std::string path = dbpath(name);
  fixPopupNotePath(path);
  struct stat st;
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
  // present. Other errors than ENOENT prove nothing and give false, which keeps the entry.
  return sys().lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

int mayReadPopupNote(const PopupEntry* entry, std::int32_t owner, const UserSet* readers,
                     std::int32_t user) {
  if (owner < 0 && entry != nullptr) return 0;
  if (user < 0) return 0;
  if (owner >= 0 && countbits(readers) == 0) return 1;
  // The owner, readers and recipients are numbered as the main database
  // numbers its users, the user as the login database does: shown another
  // database's calendar, he has no number there to be found under.
  if (!mainisserverdb() && maindbdom() != logindbdom()) return 0;
  if (user == owner || testbit(readers, user)) return 1;
  if (entry != nullptr && testbit(&entry->recipients, user)) return 1;
  if (mainisserverdb()) return 0;
  // The acting user goes through the same tests. With owner 4 and readers {7}, user 9 fails, but
  // acting user 7 passes. In that second round acting equals user, which ends the recursion.
  std::int32_t acting = GetEffectiveUser();
  if (acting == user) return 0;
  return mayReadPopupNote(entry, owner, readers, acting);
}

int popupUnseenFor(Event* item, int index, std::int32_t user, int* readable) {
  if (item == nullptr || index < 0 || index >= item->popupCount()) return 0;
  PopupEntry& entry = item->popups[index];
  // Without `readable` a seen entry is settled here, before any file is read. With it the work
  // goes on, since a seen note may still be readable.
  if (readable == nullptr && testbit(&entry.seen, user)) return 0;
  if (curdbdom() != maindbdom()) return 0;
  // A recipient set decides alone: the file's owner and readers are not consulted. Recipients
  // {3,5} give 0 for user 4, even if he owns the note.
  if (nbits(&entry.recipients) != 0) {
    if (!testbit(&entry.recipients, user)) return 0;
    if (readable != nullptr) *readable = 1;
    return !testbit(&entry.seen, user);
  }
  if (entry.name.empty()) return 0;
  std::unique_ptr<Event> header = evnew();
  // Stays -1 when the file names no owner, which keeps such a note apart from one owned by user 0.
  header->owner = -1;
  int got = getPopupNote(entry.name, nullptr, header.get(), nullptr, nullptr, 0);
  if (got == 0 && header->owner >= 0) {
    if (!mayReadPopupNote(&entry, header->owner, &header->readers, user)) return 0;
    if (readable != nullptr) *readable = 1;
    return !testbit(&entry.seen, user);
  }
  if (got == 0) return 0;  // a note without owner: nobody may read it; the file stays
  if (mainisserverdb() && noteFileMissing(entry.name)) {
    // The week's expected size is that of the text with the name.
    if (item->weekFile != nullptr) weekFileExpectedSize(item->weekFile);
    entry.name.clear();
    // The cleared entry must reach the disk with the week file that holds it.
    if (item->weekFile != nullptr) markDirty(nullptr, item->weekFile);
    return 0;
  }
  // Unreadable, or not reached: the entry stays until its file is known gone.
  logwarning("cannot read note %s\n", entry.name.c_str());
  return 0;
}

int hasUnseenPopupNote(Event* item, std::int32_t user, int* readable) {
  if (item == nullptr) return 0;
  // Stops at the first hit, so later notes are not read. *readable can be 1 with a result of 0,
  // when a readable note was already seen.
  for (int i = 0; i < item->popupCount(); ++i)
    if (popupUnseenFor(item, i, user, readable)) return 1;
  return 0;
}

int popupmarkseen(PopupList* entries, const char* name, std::int32_t user,
                  const char* database) {
  if (user < 0 || entries == nullptr || name == nullptr || *name == '\0') return 0;
  if (database != nullptr) {
    dbdom* main = maindbdom();
    if (main == nullptr || main->name != database) return 0;
  }
  for (PopupEntry& entry : *entries) {
    // The search ends at the first entry of this name, marked before or not; a second entry of the
    // same name is not touched.
    if (entry.name != name) continue;
    if (testbit(&entry.seen, user)) return 0;
    setbit(&entry.seen, user);
    return 1;
  }
  return 0;
}

dbdom* popupNoteDomain(const Event* chain, const char* name) {
  dbdom* main = maindbdom();
  if (name == nullptr || chain == nullptr || chain->database.empty() || main == nullptr ||
      !isRemoteDom(main))
    return main;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    if (record->database.empty()) return nullptr;
    bool hasNote = false;
    for (const PopupEntry& entry : record->popups)
      if (!entry.name.empty() && entry.name == name) hasNote = true;
    if (!hasNote) continue;
    if (dbdom* d = finddbdom(record->database)) return d;
  }
  return nullptr;
}

std::unique_ptr<PopupShowList> newPopupShowList() { return std::make_unique<PopupShowList>(); }

void addPopupShowEntry(PopupShowList* list, const char* title, std::int32_t unseen,
                       std::int32_t owner, const char* name, const char* database) {
  PopupShowEntry entry;
  entry.title = title != nullptr ? title : "";
  entry.unseen = unseen;
  entry.owner = owner;
  entry.name = name != nullptr ? name : "";
  entry.database = database != nullptr ? database : "";
  list->entries.push_back(std::move(entry));
}

const char* nextPopupShowTitle(PopupShowList* list, std::int32_t* unseen) {
  const PopupShowEntry* entry = nextPopupShowEntry(list);
  if (unseen != nullptr) *unseen = entry != nullptr ? entry->unseen : 0;
  return entry != nullptr ? entry->title.c_str() : nullptr;
}

// The pointer leads into list->entries: adding an entry may move it and clearing the list destroys
// it, so use it before either. nextPopupShowTitle advances the same cursor, so an entry taken by
// one function is not seen by the other.
const PopupShowEntry* nextPopupShowEntry(PopupShowList* list) {
  if (list == nullptr || list->cursor < 0 ||
      static_cast<std::size_t>(list->cursor) >= list->entries.size())
    return nullptr;
  return &list->entries[list->cursor++];
}

void clearPopupShowList(PopupShowList* list) {
  list->entries.clear();
  list->cursor = 0;
}

namespace {

// Request time-outs while the notes of another database are read, seconds.
constexpr std::uint16_t kServerNoteTimeout = 2;
constexpr std::uint16_t kClientNoteTimeout = 4;

// The note file of the main database is gone: the first record stops
// addressing it, and is stored so.
void withdrawRecipients(Event* chain, const std::string& name, std::int32_t user) {
  for (PopupEntry& entry : chain->popups) {
    // An entry already without recipients is passed over, so a file that stays missing does not
    // cause a new store each time the list is built.
    if (entry.name != name || countbits(&entry.recipients) == 0) continue;
    // Duplicated before the bits are freed, so that modifyItem gets the old state beside the new
    // one. After a failed store the chain in memory still lacks the recipients.
    std::unique_ptr<Event> stored = evdup(chain);
    freebits(&entry.recipients);
    if (modifyItem(maindbdom(), chain, stored.get(), user) != 0)
      logprintf("getPopupShowList: cannot store item '%s'\n", chain->title.c_str());
    return;
  }
}

}  // namespace

std::unique_ptr<PopupShowList> getPopupShowList(Event* chain, std::int32_t user) {
  std::unique_ptr<PopupShowList> list = newPopupShowList();
  dbdom* main = maindbdom();
  if (chain == nullptr || main == nullptr) return list;
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    dbdom* d = record->database.empty() ? nullptr : finddbdom(record->database);
    if (d == nullptr && !record->database.empty() && record != chain) break;
    // Null here means a record without a database name, or a first record whose database is
    // unknown; both are read in the main database.
    if (d == nullptr) d = main;
    CurrentDomainScope scope(d);
    d->notesReachable = 1;
    // The time-out belongs to the domain and outlives this walk, so it is put back after the inner
    // loop. A return added in between would leave the short one in force.
    const std::uint16_t timeout = d->timeout;
    if (d != main) d->timeout = mainisserverdb() ? kServerNoteTimeout : kClientNoteTimeout;
    for (std::size_t i = 0; i < record->popups.size(); ++i) {
      PopupEntry& entry = record->popups[i];
      // Cleared before the reachability test, so that a skipped note does not keep the mark of an
      // earlier walk.
      entry.shown = 0;
      if (!d->notesReachable) continue;
      // A header of its own for each note: nothing of another note's header
      // may be taken for this one's.
      std::unique_ptr<Event> header = evnew();
      header->owner = -1;
      std::string title;
      const int got = getPopupNote(entry.name, &title, header.get(), nullptr, nullptr, 0);
      if (got == 0) {
        const Event* copy = evfinddbcopy(header.get(), main);
        // The entry's recipients count only in the main database. Elsewhere null is passed, and
        // then a note without owner can still be read by its named readers.
        if (copy == nullptr ||
            !mayReadPopupNote(d == main ? &entry : nullptr, copy->owner, &copy->readers, user))
          continue;
        if (d->connected && UserListCount(d->users.get()) <= 0) refreshDbIfStale(d, 300);
        entry.shown = 1;
        const std::int32_t unseen = d == main && !testbit(&entry.seen, user) ? 1 : 0;
        const std::string owner = copy->owner >= 0 ? DupDisplayName(copy->owner) : "";
        // The title was cut to POPUP_TITLE_MAX before the owner is added, so the shown text can be
        // longer than that.
        const std::string shown = owner.empty() ? title : title + " - " + owner;
        addPopupShowEntry(list.get(), shown.c_str(), unseen, copy->owner, entry.name.c_str(),
                          d->name.c_str());
      } else if (got == -2 && d != main) {
        // One failure is enough: the record's other notes are skipped instead of each waiting for
        // its own time-out. The next record sets the flag again.
        d->notesReachable = 0;
      } else if (got == -1 && d == main) {
        // Copied because `entry` lives in the chain, which withdrawRecipients changes and hands to
        // modifyItem.
        const std::string name = entry.name;
        withdrawRecipients(chain, name, user);
      }
    }
    d->timeout = timeout;
  }
  list->cursor = 0;
  return list;
}

int blankPopupNote(const Event* item, const char* name, std::int32_t /*user*/) {
  if (item == nullptr || name == nullptr || *name == '\0') return 1;
  // The blanking is done on a duplicate; the caller's item keeps the note even after a successful
  // store.
  std::unique_ptr<Event> copy = evdup(item);
  dbdom* d = popupNoteDomain(copy.get(), name);
  if (d == nullptr) d = curdbdom();
  Event* record = evfinddbcopy(copy.get(), d);
  if (record == nullptr) return 1;
  for (PopupEntry& entry : record->popups) {
    if (entry.name != name) continue;
    freebits(&entry.recipients);
    freebits(&entry.seen);
    entry.name.clear();
    // Stored as it is: merged with the stored version, the note would come
    // back from there.
    std::unique_ptr<Event> stored = evdup(item);
    return modifyItem(d, copy.get(), stored.get(), CHANGE_PLAIN) == 0 ? 0 : -1;
  }
  return 1;
}

void updatePopupRecipients(Event* newItem, const Event* oldItem) {
  if (newItem == nullptr || oldItem == nullptr) return;
  // With old invitees {3,5} and new ones {3,5,8}, a note to {3,5} goes to {3,5,8}, while a note to
  // {3} alone stays as it is.
  for (PopupEntry& entry : newItem->popups)
    if (!diffbits(&entry.recipients, &oldItem->invitees))
      copybits(&entry.recipients, &newItem->invitees);
}

void carryPopupSeen(Event* newItem, const Event* stored, std::int32_t user) {
  if (newItem == nullptr || stored == nullptr) return;
  for (PopupEntry& entry : newItem->popups) {
    if (entry.name.empty()) continue;
    // Must be read before copybits overwrites the set with the stored one, or the mark the user
    // has just made would be lost.
    bool hadSeen = user >= 0 && testbit(&entry.seen, user);
    for (const PopupEntry& old : stored->popups) {
      if (old.name == entry.name) {
        copybits(&entry.seen, &old.seen);
        break;
      }
    }
    if (hadSeen) setbit(&entry.seen, user);
  }
  // Taken before the loop appends, so stored notes are compared only with those the new version
  // brought along.
  std::size_t count = newItem->popups.size();
  for (const PopupEntry& old : stored->popups) {
    if (old.name.empty()) continue;
    bool present = false;
    for (std::size_t i = 0; i < count && !present; ++i)
      present = newItem->popups[i].name == old.name;
    if (!present) popupappend(newItem, old);
  }
}

void mergePopupsFrom(Event* target, const Event* source, const Event* excluded) {
  if (target == nullptr || source == nullptr) return;
  for (const PopupEntry& entry : source->popups) {
    if (entry.name.empty()) continue;
    const char* name = entry.name.c_str();
    if (popupfind(const_cast<Event*>(excluded), name) != nullptr) continue;
    // This also sees entries appended in earlier rounds, so a name that occurs twice in the source
    // is added once.
    if (popupfind(target, name) != nullptr) continue;
    popupappend(target, entry);
  }
}

int setPopupRecipients(Event* item, const PopupEntry& entry) {
  if (entry.name.empty()) return 1;
  PopupEntry* note = popupfind(item, entry.name.c_str());
  if (note == nullptr) return 1;
  copybits(&note->recipients, &entry.recipients);
  return 0;
}

// Each round takes a run of blanks, the word after it and a line feed directly behind, so it
// always moves forward. Columns count bytes, so a multibyte character takes several. A break
// replaces at least one blank, so the result is never longer than the input.
std::string wrapText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / kWrapColumn + 2);
  int column = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t blanksEnd = at;
    int wordColumn = column;
    while (blanksEnd < text.size() && (text[blanksEnd] == ' ' || text[blanksEnd] == '\t')) {
      // A tab at column 5 leads to 8, one at column 8 to 16.
      wordColumn = text[blanksEnd] == '\t' ? (wordColumn / 8 + 1) * 8 : wordColumn + 1;
      ++blanksEnd;
    }
    std::size_t wordEnd = blanksEnd;
    while (wordEnd < text.size() && text[wordEnd] != ' ' && text[wordEnd] != '\t' &&
           text[wordEnd] != '\n')
      ++wordEnd;
    int wordLength = static_cast<int>(wordEnd - blanksEnd);
    bool endsLine = wordEnd < text.size() && text[wordEnd] == '\n';
    if (endsLine) ++wordEnd;
    // At column 75, a blank and a 4-letter word end at 80 and stay; at column 76 they would reach
    // 81, so the blanks give way to a line feed and the column becomes 4. A word at column 0 is
    // never moved, so one longer than 80 stays whole, and blanks at a line's end cause no break.
    if (column > 0 && wordLength > 0 && wordColumn + wordLength > kWrapColumn) {
      out.push_back('\n');
      column = wordLength;
    } else {
      out.append(text, at, blanksEnd - at);
      column = wordColumn + wordLength;
    }
    out.append(text, blanksEnd, wordEnd - blanksEnd);
    if (endsLine) column = 0;
    at = wordEnd;
  }
  return out;
}

std::optional<std::string> writeNoteTempFile(const std::string& title, const std::string& text,
                                             const std::string& directory) {
  // Without a line feed, find gives npos and the 14 wins. "Lunch 12:30" becomes "Lunch______"; a
  // '/' is replaced too, so the title cannot lead into another directory.
  std::string part = title.substr(0, std::min(kTitlePart, title.find('\n')));
  for (char& c : part)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = '_';
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += part + "XXXXXX";
  // RMkstemp works on `path` itself, so from here on it holds the name made, which the unlink and
  // the result rely on.
  int fd = RMkstemp(&path);
  if (fd < 0) return std::nullopt;
  std::string body = wrapText(text);
  bool ok = writeAll(fd, body) == 0 && sys().fsync(fd) == 0;
  // Closed even when the write or fsync failed, so the descriptor is not leaked; a failing close
  // also counts as a failed write and removes the file.
  if (RCloseFd(fd) != 0) ok = false;
  if (!ok) {
    RUnlink(path);
    return std::nullopt;
  }
  return path;
}

}  // namespace tallro
