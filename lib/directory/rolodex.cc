#include "directory/rolodex.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <new>
#include <optional>

#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/parse_number.h"
#include "runtime/retrying_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_text_records.h"
#include "store/lock_files.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/week_file_cache.h"

namespace tallro {
namespace {

constexpr const char* kSharedFile = "__SHARED__";
constexpr std::size_t kOldNameLength = 14;

std::optional<std::string> rememberedLock;
bool cleanerAdded = false;
// A write that fails is logged once for each list and cause until every list
// is written again, which is told once: on a full disk each flush and each
// users check would log it again.
void logRoloWriteFailure(dbdom* d, const std::string& line) { d->roloFailureLines.tell(line); }

void tellRoloWritten(dbdom* d) {
  for (const RolodexCache* entry = d->roloFirst; entry != nullptr; entry = entry->next)
    if (entry->dirty) return;
  if (d->roloFailureLines.pass()) logmsg("writerololist: the rolodex lists are written again");
}

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string roloFolder() { return dbpath(DbPaths::get().localDatabase + "/rolo"); }

std::string roloDirectory() {
  const std::string dir = roloFolder();
  // A failure shows when a file is written there.
  makeFolder(dir, 0700);
  return dir;
}

// The owner's user name in the current domain; none for a row it lacks.
std::optional<std::string> knownUserName(int owner) {
  if (owner < 0) return std::nullopt;
  const char* name = usernamebyid(owner);
  if (name == nullptr || useridbyname(name) != owner) return std::nullopt;
  return std::string(name);
}

// Distinct names for distinct users: letters and digits stay, every other
// byte becomes "%XX". A short name of letters and digits only is its own
// file name (as it always was); the others can match neither such a name,
// nor the shared file, nor an old cut name (those are 14 bytes of letters,
// digits and '_' at most).
std::string fileBase(const std::string& name) {
  const bool plain = !name.empty() && name.size() <= kOldNameLength &&
                     std::all_of(name.begin(), name.end(), isLetterOrDigit);
  if (plain) return name;
  static const char kHex[] = "0123456789ABCDEF";
  std::string base;
  for (char c : name) {
    if (isLetterOrDigit(c)) {
      base += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      base += '%';
      base += kHex[byte >> 4];
      base += kHex[byte & 0xF];
    }
  }
  return base;
}

std::string oldFileBase(const std::string& name) {
  std::string base = name.substr(0, kOldNameLength);
  base = base.substr(0, base.find('\n'));
  for (char& c : base)
    if (!isLetterOrDigit(c)) c = '_';
  return base;
}

// The text of one card in the file form.
std::string cardText(const RolodexCard* card, int fileOwner) {
  std::string text;
  if (card->state == ROLO_STATE_NOT_STORED) return text;
  if (card->state != ROLO_STATE_ORDINARY) text += formatText("#%c:\t%d\n", 'P', card->state);
  if (card->owner >= 0 && card->owner != fileOwner) {
    const char* name = usernamebyid(card->owner);
    text += formatText("#%c\t%s\n", 'O', name != nullptr ? name : "(null)");
  } else if (card->owner == fileOwner && !card->unlistedOwner.empty()) {
    text += formatText("#%c\t%s\n", 'O', card->unlistedOwner.c_str());
  }
  text += formatText("#%c\t0x%" PRIx32 "\n", 'B', card->stamp);
  for (const RoloField& field : card->fields) {
    // Unsigned, so that the reader's digits give the id back.
    text += formatText("#%" PRIu32 ":", field.id);
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      text += '\t';
      text += rest.substr(0, end);
      text += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  text += '\n';
  return text;
}

int writeCards(std::FILE* stream, const RolodexCard* head, int fileOwner) {
  for (const RolodexCard* card = head->next(); card != head; card = card->next())
    if (writerolo(stream, card, fileOwner) != 0) return -1;
  return 0;
}

void linkEntry(dbdom* d, RolodexCache* entry) {
  entry->next = nullptr;
  entry->prev = d->roloLast;
  if (d->roloLast != nullptr) {
    d->roloLast->next = entry;
  } else {
    d->roloFirst = entry;
  }
  d->roloLast = entry;
}

void unlinkEntry(dbdom* d, RolodexCache* entry) {
  (entry->prev != nullptr ? entry->prev->next : d->roloFirst) = entry->next;
  (entry->next != nullptr ? entry->next->prev : d->roloLast) = entry->prev;
  entry->next = nullptr;
  entry->prev = nullptr;
}

bool isRemote(dbdom* d) { return isRemoteDom(d) != 0 && !isserverdb(d); }

// Puts a new card into a sorted list: before the first card that orders
// after it, nowhere when a matching card is there, else at the end. The card
// put in, or null.
RolodexCard* insertInOrder(RolodexCard* head, std::unique_ptr<RolodexCard> card) {
  RolodexCard* position = head->next();
  for (; position != head; position = position->next()) {
    const int order = cmprolo(position, card.get(), 1);
    if (order > 0) break;
    if (order == 0 && matchrolo(position, card.get(), 0)) return nullptr;
  }
  RolodexCard* inserted = card.release();
  rololink(inserted, position, ROLO_OWNER_LINK);
  return inserted;
}

// The owner's file name in the rolodex folder; none for an unknown owner.
std::optional<std::string> ownerFileBase(int owner) {
  if (owner == ROLO_SHARED_OWNER) return std::string(kSharedFile);
  std::optional<std::string> name = knownUserName(owner);
  if (!name) return std::nullopt;
  return fileBase(*name);
}

// The text of a list as its owner's file holds it.
std::string listText(const RolodexCard* head, int owner, std::size_t* cards) {
  std::string text;
  for (const RolodexCard* card = head->next(); card != head; card = card->next()) {
    const std::string one = cardText(card, owner);
    if (!one.empty() && cards != nullptr) ++*cards;
    text += one;
  }
  return text;
}

// The list's first card that matchrolo takes for `card` (the owner aside); null for none.
RolodexCard* matchingCard(RolodexCard* head, const RolodexCard* card) {
  for (RolodexCard* listed = head->next(); listed != head; listed = listed->next())
    if (matchrolo(listed, card, 0)) return listed;
  return nullptr;
}

}  // namespace

std::string rolofilename(int owner) {
  std::optional<std::string> base = ownerFileBase(owner);
  if (!base) return std::string();
  return roloDirectory() + "/" + *base;
}

std::string rolooldfilename(int owner) {
  if (owner == ROLO_SHARED_OWNER) return std::string();
  std::optional<std::string> name = knownUserName(owner);
  if (!name) return std::string();
  const std::string base = oldFileBase(*name);
  if (base.empty() || base == kSharedFile || base == fileBase(*name)) return std::string();
  // A cut name of letters and digits is the file of the user of that name.
  if (fileBase(base) == base && useridbyname(base.c_str()) >= 0) return std::string();
  return roloDirectory() + "/" + base;
}

int writerolo(std::FILE* stream, const RolodexCard* card, int fileOwner) {
  const std::string text = cardText(card, fileOwner);
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  return std::ferror(stream) ? -1 : 0;
}

int parserolofile(std::FILE* stream, RolodexCard* head, int fileOwner) {
  std::unique_ptr<RolodexCard> card = newrolo();
  bool pending = false;  // a value of several lines is being read
  std::uint32_t pendingId = 0;
  std::string value;
  auto storePending = [&] {
    if (pending && !value.empty()) setrolofield(card.get(), pendingId, value);
    pending = false;
    value.clear();
  };

  std::string line;
  int got;
  while ((got = RFgetline(stream, line)) == 1) {
    const char first = line[0];
    if (first == '\n' || static_cast<unsigned char>(first) == 0xFF) {
      storePending();
      if (card->fields.empty()) continue;  // state, owner and stamp carry on
      if (card->state != ROLO_STATE_NOT_STORED) {
        if (card->owner < 0) card->owner = static_cast<std::int16_t>(fileOwner);
        if (card->stamp == ROLO_STAMP_UNSET) card->stamp = static_cast<std::uint32_t>(NowExact());
        roloappend(head, std::move(card));
      }
      card = newrolo();
      continue;
    }
    if (first != '#') {
      // A further line of a value: one tab, then blanks, lead it.
      std::size_t from = line[0] == '\t' ? 1 : 0;
      while (from < line.size() && line[from] == ' ') ++from;
      value.append(line, from, std::string::npos);
      continue;
    }

    storePending();
    const std::size_t keyEnd = line.find_first_of(": \t\n", 1);
    const std::string key = line.substr(1, keyEnd == std::string::npos ? keyEnd : keyEnd - 1);
    std::size_t from = keyEnd == std::string::npos ? line.size() : keyEnd;
    while (from < line.size() && (line[from] == ':' || line[from] == ' ' || line[from] == '\t'))
      ++from;
    const std::string rest = line.substr(from);
    const std::string text = rest.substr(0, rest.find('\n'));
    if (key.empty()) continue;
    if (key[0] == 'P') {
      if (text == "1") card->state = ROLO_STATE_NOT_STORED;
      if (text == "2") card->state = ROLO_STATE_PUBLIC;
    } else if (key[0] == 'O') {
      card->owner = static_cast<std::int16_t>(useridbyname(text.c_str()));
      card->unlistedOwner = card->owner < 0 ? text : std::string();
    } else if (key[0] == 'B') {
      TimeValue time;
      readTimeValue(text.c_str(), &time);
      card->stamp = static_cast<std::uint32_t>(time.seconds);
    } else if (key[0] >= '0' && key[0] <= '9') {
      const auto id = static_cast<std::uint32_t>(parseDecimal(key.c_str()));
      const int next = std::getc(stream);
      if (next == EOF) break;  // the open card is dropped
      std::ungetc(next, stream);
      if (next == '#' || next == '\n') {
        setrolofield(card.get(), id, text);
      } else {
        pending = true;
        pendingId = id;
        value = rest;
      }
    }
  }
  return got < 0 ? -1 : 0;
}

RolodexCard* readrololist(dbdom* d, RolodexCache* entry, int owner, RolodexCard* current,
                          std::int32_t* stamp) {
  if (isRemoteDom(d)) return RemReadRoloFile(d, owner, current, stamp);
  // Unsaved changes are never thrown away by a read.
  if (current != nullptr && entry != nullptr && entry->dirty) return current;

  CurrentDomainScope scope(d);
  const std::string path = rolofilename(owner);
  if (path.empty()) return nullptr;
  std::string source = path;
  bool moving = false;  // the cards come from the old name and go to the present one
  std::int32_t changed = fileCtime(path);
  if (changed == TIME_UNSET) {
    const std::string old = rolooldfilename(owner);
    const std::int32_t oldChanged = old.empty() ? TIME_UNSET : fileCtime(old);
    if (oldChanged != TIME_UNSET) {
      source = old;
      changed = oldChanged;
      moving = true;
    }
  }
  const std::int32_t latest =
      std::max(changed, entry != nullptr ? entry->stamp : static_cast<std::int32_t>(TIME_UNSET));
  if (current != nullptr && *stamp == latest) return current;

  if (dbTraceLevel() != 0) {
    logprintf("reading %s\n", source.c_str());
    logflush();
  }
  errno = 0;
  std::FILE* stream = openRegularForReading(source);
  if (stream == nullptr) return errno == ENOENT ? newrololist().release() : nullptr;
  RoloList list = newrololist();
  const int parsed = parserolofile(stream, list.get(), owner);
  Fclose(stream);
  if (parsed != 0) return nullptr;
  if (!isrololistsorted(list.get())) {
    sortrololist(list.get());
    if (entry != nullptr) markrolodirty(d, entry);
  }
  if (moving && entry != nullptr) markrolodirty(d, entry);
  if (entry != nullptr) entry->stamp = changed;
  *stamp = changed;
  return list.release();
}

int writerololist(dbdom* d, RolodexCache* entry, int owner, int force, std::FILE* stream) {
  if (owner < 0) return 0;
  if (!force && iswritebehind(d)) {
    markrolodirty(d, entry);
    return 0;
  }
  CurrentDomainScope scope(d);
  const std::string path = stream == nullptr ? rolofilename(owner) : std::string();
  if (dbTraceLevel() != 0) {
    logprintf("writing %s\n", stream == nullptr ? path.c_str() : "(stream)");
    logflush();
  }
  if (entry == nullptr || entry->list == nullptr) return -1;
  lockrolo(d);
  if (stream != nullptr) {
    const int result = writeCards(stream, entry->list.get(), owner);
    unlockrolo(d);
    return result;
  }

  const std::string text = listText(entry->list.get(), owner, nullptr);
  // Unwritten until it is on the disk: a folder sync that fails after the
  // rename stops the program within replaceFileText, whose stop keeps the
  // text of the lists still dirty, this one too at no write delay.
  entry->dirty = 1;
  errno = 0;
  if (path.empty() || replaceFileText(path, text) != 0) {
    const int err = errno;
    logRoloWriteFailure(
        d, formatText("writerololist: unable to write %s (errno=%d)!", path.c_str(), err));
    unlockrolo(d);
    markrolodirty(d, entry);
    return -1;
  }
  entry->stamp = fileCtime(path);
  entry->dirty = 0;
  unlockrolo(d);
  tellRoloWritten(d);
  return 0;
}

int printrololist(dbdom* d, RolodexCache* entry, int owner) {
  return writerololist(d, entry, owner, 1, stdout);
}

std::unique_ptr<RolodexCache> newrolodb() {
  RolodexCache* entry = new (std::nothrow) RolodexCache;
  if (entry == nullptr) OutOfMem("newrolodb");
  return std::unique_ptr<RolodexCache>(entry);
}

RolodexCache* findrolodb(dbdom* d, int owner) {
  for (RolodexCache* entry = d->roloFirst; entry != nullptr; entry = entry->next)
    if (entry->owner == owner) return entry;
  return nullptr;
}

RolodexCache* getrolodb(dbdom* d, int owner, int* unchanged) {
  checkroloflush(d);
  RolodexCache* entry = findrolodb(d, owner);
  std::unique_ptr<RolodexCache> made;
  if (entry == nullptr) {
    made = newrolodb();
    made->owner = static_cast<std::int16_t>(owner);
    entry = made.get();
  }
  std::int32_t stamp = entry->stamp;
  RolodexCard* list = readrololist(d, entry, owner, entry->list.get(), &stamp);
  if (list == nullptr) return nullptr;
  const bool kept = entry->list != nullptr && list == entry->list.get();
  if (unchanged != nullptr) *unchanged = kept ? 1 : 0;
  if (!kept) {
    entry->list.reset(list);
    entry->stamp = stamp;
  }
  if (made != nullptr) {
    linkEntry(d, made.release());
    if (entry->dirty) flushrolodbs(d);
  }
  return entry;
}

int changerolo(dbdom* d, RolodexCache* entry, int owner, std::unique_ptr<RolodexCard> newCard,
               const RolodexCard* oldCard) {
  if (entry == nullptr) return -1;
  if (newCard != nullptr && oldCard != nullptr && matchrolo(newCard.get(), oldCard, 0)) return 0;
  // A card without fields orders equal to every card: it has no place in a list.
  if (newCard != nullptr && newCard->fields.empty()) return -1;
  const bool remote = isRemote(d);
  // Nobody's list changes, and no card becomes his; a server answers for its own.
  if (!remote && owner != ROLO_SHARED_OWNER &&
      !writableUserRow(d, owner, "changerolo: a card list"))
    return -1;
  if (!remote) {
    std::int32_t stamp = entry->stamp;
    RolodexCard* list = readrololist(d, entry, owner, entry->list.get(), &stamp);
    if (list == nullptr) return -1;
    if (list != entry->list.get()) {
      entry->list.reset(list);
      entry->stamp = stamp;
    }
  }
  if (entry->list == nullptr) entry->list = newrololist();
  RolodexCard* head = entry->list.get();
  if (!remote) {
    // A card his stored version gives him stays changeable; the owner the
    // caller says the old card has is not taken on trust. A change sent again
    // finds its card stored already, his as it was made: nothing new is his.
    const std::int16_t cardOwner = newCard != nullptr ? newCard->owner : -1;
    const RolodexCard* stored = oldCard != nullptr ? matchingCard(head, oldCard) : nullptr;
    const RolodexCard* made = newCard != nullptr ? matchingCard(head, newCard.get()) : nullptr;
    if (cardOwner >= 0 && cardOwner != ROLO_SHARED_OWNER &&
        (stored == nullptr || stored->owner != cardOwner) &&
        (made == nullptr || made->owner != cardOwner) &&
        !writableUserRow(d, cardOwner, "changerolo: a card"))
      return -1;
  }
  // How the entry stood before the change: a change answered failed is taken
  // back whole, so that no later flush or stop keeps it.
  const std::uint16_t dirtyBefore = entry->dirty;
  const std::int32_t stampBefore = entry->stamp;
  const std::int32_t firstDirtyBefore = d->roloFirstDirty;
  const std::int32_t lastDirtyBefore = d->roloLastDirty;

  // The old card leaves the list, and is freed once the change is taken.
  std::unique_ptr<RolodexCard> removed;
  RolodexCard* removedBefore = nullptr;  // the card it stood before (or the head)
  if (RolodexCard* card = oldCard != nullptr ? matchingCard(head, oldCard) : nullptr) {
    removedBefore = card->next();
    rolounlink(card, ROLO_OWNER_LINK);
    removed.reset(card);
  }
  // The copies the server is sent; the new card itself may go to the list.
  std::unique_ptr<RolodexCard> sentNew = remote ? duprolo(newCard.get()) : nullptr;
  std::unique_ptr<RolodexCard> sentOld = remote ? duprolo(oldCard) : nullptr;
  RolodexCard* inserted = newCard != nullptr ? insertInOrder(head, std::move(newCard)) : nullptr;
  auto takeBack = [&] {
    if (inserted != nullptr) freerolo(inserted);
    if (removed != nullptr) rololink(removed.release(), removedBefore, ROLO_OWNER_LINK);
    entry->dirty = dirtyBefore;
    entry->stamp = stampBefore;
    d->roloFirstDirty = firstDirtyBefore;
    d->roloLastDirty = lastDirtyBefore;
  };

  if (!remote) {
    // Written at once, or with a write delay taken into memory, where a stop
    // keeps it; a write of the pending lists that fails here leaves them
    // pending, this change with them.
    const int written = writerololist(d, entry, owner, 0, nullptr);
    if (written != 0) takeBack();
    checkroloflush(d);
    return written != 0 ? -1 : 0;
  }
  if (const int sent = RemChangeRoloList(d, owner, sentNew.get(), sentOld.get()); sent != 0) {
    takeBack();
    // Whether the server got the change is not known: ask for its list
    // again next time.
    entry->stamp = TIME_UNSET;
    return sent == kChangeUnanswered ? sent : -1;
  }
  return 0;
}

void markrolodirty(dbdom* d, RolodexCache* entry) {
  const std::int32_t now = now32();
  if (entry != nullptr) {
    entry->dirty = 1;
    entry->stamp = now;
  }
  if (d->roloLastDirty == TIME_UNSET) d->roloFirstDirty = now;
  d->roloLastDirty = now;
}

int checkroloflush(dbdom* d) {
  if (d->roloLastDirty == TIME_UNSET) return 0;
  const std::int64_t now = clockNow();
  const bool delayPassed = now - d->roloFirstDirty >= d->writeDelay;
  const bool quietEnough = now - d->outsideChangeStamp >= d->backoff;
  if (!delayPassed && !quietEnough) return 0;
  return flushrolodbs(d);
}

int flushrolodbs(dbdom* d) {
  int result = 0;
  for (RolodexCache* entry = d->roloFirst; entry != nullptr; entry = entry->next) {
    if (entry->dirty && writerololist(d, entry, entry->owner, 1, nullptr) != 0) result = -1;
  }
  if (result == 0) {
    d->roloFirstDirty = TIME_UNSET;
    d->roloLastDirty = TIME_UNSET;
  } else {
    d->roloFirstDirty = now32();  // the next attempt waits for a new period
  }
  return result;
}

void setrolostamp(dbdom* d, int owner, std::int32_t stamp) {
  if (RolodexCache* entry = findrolodb(d, owner)) entry->stamp = stamp;
}

std::vector<UnwrittenRoloList> unwrittenrololists(dbdom* d) {
  std::vector<UnwrittenRoloList> lists;
  CurrentDomainScope scope(d);
  for (const RolodexCache* entry = d->roloFirst; entry != nullptr; entry = entry->next) {
    if (!entry->dirty || entry->list == nullptr) continue;
    UnwrittenRoloList list{};
    if (std::optional<std::string> base = ownerFileBase(entry->owner)) {
      list.base = *base;
      list.file = roloFolder() + "/" + *base;
    } else {
      list.base = "%23" + std::to_string(entry->owner);  // no user's file has it
    }
    list.cards = 0;
    list.text = listText(entry->list.get(), entry->owner, &list.cards);
    lists.push_back(std::move(list));
  }
  return lists;
}

void freerolodb(dbdom* d, RolodexCache* entry) {
  unlinkEntry(d, entry);
  delete entry;
}

void freerolodbs(dbdom* d) {
  while (d->roloFirst != nullptr) freerolodb(d, d->roloFirst);
}

int closerolodbs(dbdom* d) {
  const int result = flushrolodbs(d);
  for (RolodexCache* entry = d->roloFirst; entry != nullptr;) {
    RolodexCache* following = entry->next;
    if (!entry->dirty) freerolodb(d, entry);
    entry = following;
  }
  return result;
}

int droprolodb(dbdom* d, int owner) {
  checkroloflush(d);
  RolodexCache* entry = findrolodb(d, owner);
  if (entry == nullptr) return 0;
  if (entry->dirty && writerololist(d, entry, owner, 1, nullptr) != 0) return -1;
  freerolodb(d, entry);
  return 0;
}

RolodexCard* mergedrololist(dbdom* d, RolodexCard* view, int user, int publicFlag) {
  RolodexCache* shared = getrolodb(d, ROLO_SHARED_OWNER, nullptr);
  RolodexCache* own = getrolodb(d, user, nullptr);
  if (shared == nullptr || own == nullptr) return nullptr;
  while (!view->lone(ROLO_VIEW_LINK)) rolounlink(view->next(ROLO_VIEW_LINK), ROLO_VIEW_LINK);
  mergerololists(view, own->list.get(), user);
  mergerololists(view, shared->list.get(), publicFlag ? ROLO_SHARED_OWNER : user);
  return view;
}

int lockrolo(dbdom* d) {
  if (isRemoteDom(d)) return 0;
  const std::string path = dbpath(d->root) + "/locks/rololock";
  if (!rememberedLock) rememberedLock = path;
  if (!cleanerAdded) {
    addExitCleaner(removerololock);
    cleanerAdded = true;
  }
  return lockFile(path);
}

void unlockrolo(dbdom* d) {
  if (isRemoteDom(d)) return;
  unlockFile(dbpath(d->root) + "/locks/rololock");
}

void removerololock() {
  if (rememberedLock) RUnlink(*rememberedLock);
}

void resetRoloLockForTesting() { rememberedLock.reset(); }

}  // namespace tallro
