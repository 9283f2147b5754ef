#include "webagent/editor/saved_forms.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "webagent/editor/saved_forms_files.h"

namespace tallro::webagent {
namespace {

constexpr std::size_t kTimeDigits = 8;
constexpr std::size_t kRandomBytes = 16;
constexpr std::size_t kFileNameMax = 200;
constexpr std::string_view kHeader = "tallro saved forms 1 since ";
constexpr const char* kDefaultDirectory = "db/database/server/webforms";
// Where a line's item id goes: the form's save began and its end is not known.
constexpr std::string_view kUnsureWord = "?";

std::string& directoryOverride() {
  static std::string directory;
  return directory;
}

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

template <typename Number>
bool parseNumber(std::string_view text, Number* value, int base = 10) {
  if (text.empty() || text.size() > 20) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Letters, digits, '-' and '_' as they are, every other byte as "%XX": no
// '/', no '.', no NUL reaches the name.
std::string encodedName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hexOf(&byte, 1);
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t at = line.find(' ');
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return out;
}

struct Memory {
  std::int64_t since = 0;        // tokens minted before this may have been saved unrecorded
  std::vector<SavedForm> forms;  // oldest first
};

std::optional<SavedForm> parseLine(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() != 5) return std::nullopt;
  SavedForm saved;
  if (!validFormToken(w[0])) return std::nullopt;
  saved.form.assign(w[0]);
  if (w[1] != "-") {
    if (!validFormToken(w[1])) return std::nullopt;
    saved.link.assign(w[1]);
  }
  if (w[2] == kUnsureWord) {
    saved.unsure = true;
  } else if (!parseNumber(w[2], &saved.id) || saved.id < 0) {
    return std::nullopt;
  }
  if (!parseNumber(w[3], &saved.start) || !parseNumber(w[4], &saved.end)) return std::nullopt;
  return saved;
}

std::optional<Memory> parseMemory(std::string_view text) {
  Memory memory;
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t headerEnd = text.find('\n');
  const std::string_view header = text.substr(0, headerEnd);
  if (!header.starts_with(kHeader) || !parseNumber(header.substr(kHeader.size()), &memory.since) ||
      memory.since < 0) {
    return std::nullopt;
  }
  if (headerEnd == std::string_view::npos) return memory;
  text.remove_prefix(headerEnd + 1);
  while (true) {
    const std::size_t end = text.find('\n');
    std::optional<SavedForm> saved = parseLine(text.substr(0, end));
    if (!saved || memory.forms.size() >= kSavedFormsPerUser) return std::nullopt;
    memory.forms.push_back(std::move(*saved));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return memory;
}

std::string memoryText(const Memory& memory) {
  std::string text(kHeader);
  text += std::to_string(memory.since) + "\n";
  for (const SavedForm& saved : memory.forms) {
    text += saved.form + " " + (saved.link.empty() ? std::string("-") : saved.link) + " " +
            (saved.unsure ? std::string(kUnsureWord) : std::to_string(saved.id)) + " " +
            std::to_string(saved.start) + " " + std::to_string(saved.end) + "\n";
  }
  return text;
}

// The name an older agent gave the memory of the installation's own
// database: its name in the domains file, when it has one.
std::string formerFileName(const FormOwner& owner) {
  const dbdom* home = homedbdom();
  if (!owner.database.empty() || home == nullptr || home->name.empty()) return {};
  return savedFormsFileName({home->name, owner.user});
}

int writeMemory(const FormOwner& owner, const Memory& memory) {
  return writeMemoryFile(savedFormsFileName(owner), memoryText(memory));
}

// The owner's memory, the directory's lock held. A damaged one, or one lost
// (removed, or set aside and never replaced), begins again whole from now: a
// form minted before cannot tell whether it was saved. None when it cannot be
// read just now, or its fresh text cannot be written: it is kept for a later
// request, and meanwhile no form is taken as new.
std::optional<Memory> readHeldMemory(const FormOwner& owner) {
  const std::string name = savedFormsFileName(owner);
  std::string text;
  switch (readMemoryFile(name, formerFileName(owner), &text)) {
    case MemoryFile::kRead:
      if (std::optional<Memory> memory = parseMemory(text)) return memory;
      [[fallthrough]];
    case MemoryFile::kDamaged:
      logmsg("saved forms: %s is damaged; its forms can no longer be saved", name.c_str());
      break;
    case MemoryFile::kLost:
      logmsg("saved forms: %s is missing though it was written; its forms can no longer be saved",
             name.c_str());
      break;
    case MemoryFile::kNeverSaved:
      return Memory{};
    case MemoryFile::kUnreadable:
      return std::nullopt;
  }
  Memory fresh;
  // A form of this very second may have been saved before the loss too.
  fresh.since = clockNow() + 1;
  if (replaceDamagedMemoryFile(name, memoryText(fresh)) != 0) return std::nullopt;
  return fresh;
}

std::optional<Memory> readMemory(const FormOwner& owner) {
  const SavedFormsLock lock(false);
  if (lock.noDirectory()) return Memory{};
  if (!lock.held()) return std::nullopt;
  return readHeldMemory(owner);
}

}  // namespace

std::string mintFormToken(std::int64_t mintTime) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) logfatal("libsodium cannot be started");
  char time[kTimeDigits + 1];
  std::snprintf(time, sizeof time, "%08x",
                static_cast<unsigned>(std::clamp<std::int64_t>(mintTime, 0, 0xffffffff)));
  std::array<unsigned char, kRandomBytes> random{};
  randombytes_buf(random.data(), random.size());
  return std::string(time) + hexOf(random.data(), random.size());
}

bool validFormToken(std::string_view token) {
  return token.size() == kFormTokenLength && isHex(token);
}

std::int64_t formTokenTime(std::string_view token) {
  std::uint32_t time = 0;
  if (!validFormToken(token) || !parseNumber(token.substr(0, kTimeDigits), &time, 16)) return 0;
  return time;
}

FormOwner effectiveFormOwner() {
  FormOwner owner;
  dbdom* main = maindbdom();
  // The installation's own database keeps one name, whatever the domains
  // file (which may appear later) calls it; another has no name but there.
  if (main != nullptr && main != homedbdom()) {
    owner.database = !main->name.empty() ? main->name : std::string(1, '\0') + main->host;
  }
  const CurrentDomainScope atMain(main);
  const std::int32_t user = GetEffectiveUser();
  const char* name = usernamebyid(user);
  // A user without a name is still only himself (no name holds a NUL).
  owner.user = name != nullptr ? std::string(name) : std::string(1, '\0') + std::to_string(user);
  return owner;
}

FormLookup lookUpSavedForm(const FormOwner& owner, std::string_view formToken) {
  FormLookup lookup;
  if (!validFormToken(formToken)) {
    lookup.state = FormMemory::kForgotten;
    return lookup;
  }
  const std::optional<Memory> read = readMemory(owner);
  if (!read) {
    // Whether it was saved is not known now.
    lookup.state = FormMemory::kForgotten;
    return lookup;
  }
  const Memory& memory = *read;
  for (const SavedForm& saved : memory.forms) {
    if (saved.form == formToken) {
      lookup.state = saved.unsure ? FormMemory::kUnsure : FormMemory::kSaved;
      lookup.saved = saved;
      return lookup;
    }
  }
  // One minted later than now comes from a clock set back since (or is
  // forged): it may have been saved into a memory set aside since.
  const std::int64_t minted = formTokenTime(formToken);
  if (minted < memory.since || minted > clockNow()) lookup.state = FormMemory::kForgotten;
  return lookup;
}

LinkForms savedFormsOfLink(const FormOwner& owner, std::string_view linkToken) {
  LinkForms link;
  if (!validFormToken(linkToken)) return link;
  const std::optional<Memory> memory = readMemory(owner);
  if (!memory) {
    link.forgotten = true;
    return link;
  }
  link.forgotten = formTokenTime(linkToken) < memory->since;
  for (auto it = memory->forms.rbegin(); it != memory->forms.rend(); ++it) {
    if (it->link == linkToken) link.forms.push_back(*it);
  }
  return link;
}

namespace {

// Adds (or renews) a saved form under the lock. `onlyNew`: 1, and nothing
// written, when the memory holds the form already.
int putSavedForm(const FormOwner& owner, const SavedForm& saved, bool onlyNew) {
  if (!validFormToken(saved.form) || (!saved.link.empty() && !validFormToken(saved.link))) {
    return -1;
  }
  const SavedFormsLock lock(true);
  if (!lock.held()) return -1;
  std::optional<Memory> read = readHeldMemory(owner);
  if (!read) return -1;
  Memory& memory = *read;
  if (onlyNew && std::any_of(memory.forms.begin(), memory.forms.end(),
                             [&](const SavedForm& old) { return old.form == saved.form; })) {
    return 1;
  }
  std::erase_if(memory.forms, [&](const SavedForm& old) { return old.form == saved.form; });
  memory.forms.push_back(saved);
  while (memory.forms.size() > kSavedFormsPerUser) {
    // The earliest minted but the one just saved goes, so that "since" stays
    // as low as it can: one minted while the clock was ahead would refuse
    // every new form until the clock caught up. What goes is no longer known:
    // forms minted until then may have been saved.
    const auto oldest = std::min_element(memory.forms.begin(), memory.forms.end() - 1,
                                         [](const SavedForm& a, const SavedForm& b) {
                                           return formTokenTime(a.form) < formTokenTime(b.form);
                                         });
    memory.since = std::max(memory.since, formTokenTime(oldest->form) + 1);
    memory.forms.erase(oldest);
  }
  return writeMemory(owner, memory);
}

}  // namespace

int rememberSavedForm(const FormOwner& owner, const SavedForm& saved) {
  return putSavedForm(owner, saved, false);
}

int rememberFormSaveBegun(const FormOwner& owner, std::string_view form, std::string_view link,
                          std::int32_t start, std::int32_t end) {
  SavedForm begun;
  begun.form.assign(form);
  begun.link.assign(link);
  begun.start = start;
  begun.end = end;
  begun.unsure = true;
  // Looked up and begun in two steps: another agent on the db may have begun
  // the same form's save in between.
  if (const int put = putSavedForm(owner, begun, true); put >= 0) return put;
  // Its text may be in place though its name never reached the disk: the
  // item is not stored, so the form must not stay unsure.
  if (forgetFormSaveBegun(owner, form) != 0) {
    logmsg("saved forms: a begun save that failed may stay unsure");
  }
  return -1;
}

int forgetFormSaveBegun(const FormOwner& owner, std::string_view form) {
  const SavedFormsLock lock(true);
  if (!lock.held()) return -1;
  std::optional<Memory> read = readHeldMemory(owner);
  if (!read) return -1;
  Memory& memory = *read;
  if (std::erase_if(memory.forms,
                    [&](const SavedForm& old) { return old.unsure && old.form == form; }) == 0) {
    return 0;
  }
  return writeMemory(owner, memory);
}

std::string savedFormsDirectory() {
  if (!directoryOverride().empty()) return directoryOverride();
  return dbpath(kDefaultDirectory);
}

std::string savedFormsFileName(const FormOwner& owner) {
  std::string name = encodedName(owner.database) + "." + encodedName(owner.user) + ".forms";
  if (name.size() <= kFileNameMax) return name;
  static const bool ready = sodium_init() >= 0;
  if (!ready) logfatal("libsodium cannot be started");
  const std::string both = owner.database + '\0' + owner.user;
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(both.data()), both.size(), nullptr, 0);
  return "long." + hexOf(digest.data(), digest.size()) + ".forms";
}

void setSavedFormsDirectoryForTesting(std::string directory) {
  directoryOverride() = std::move(directory);
}

}  // namespace tallro::webagent
