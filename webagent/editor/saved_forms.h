// The identity of a new item's editor form, and the agent's memory of the
// forms whose item was saved. A form's token is made by the agent (its mint
// time and 128 random bits), so no browser names another's form or chooses an
// item's id. The memory is kept per user in a file of its own below the
// agent's part of db/, so that a form sent again after a restart still adds
// its item once and never revives one deleted since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro::webagent {

// A token: 8 hexadecimal digits of its mint time (seconds) and 32 of random.
inline constexpr std::size_t kFormTokenLength = 40;
// Saved forms kept per user; the oldest goes first.
inline constexpr std::size_t kSavedFormsPerUser = 256;

std::string mintFormToken(std::int64_t mintTime);
bool validFormToken(std::string_view token);
// The mint time of a valid token.
std::int64_t formTokenTime(std::string_view token);

// A saved form: its token, the token of the link it was opened from (empty
// for none), and the item it added with the times it was saved with. One
// whose save began and was never seen to end is unsure, with no item.
struct SavedForm {
  std::string form;
  std::string link;
  std::int32_t id = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
  bool unsure = false;
};

enum class FormMemory {
  kNew,        // never saved: its save adds
  kSaved,      // saved before: `saved` says what it added
  kForgotten,  // minted before what the memory still holds: it may have been saved
  kUnsure,     // its save began and its end was never recorded: it may have been saved
};

struct FormLookup {
  FormMemory state = FormMemory::kNew;
  SavedForm saved;
};

// The owner of a memory: a database (empty for the installation's own) and a
// user name of it.
struct FormOwner {
  std::string database;
  std::string user;
};

// The effective user of the request and the main database.
FormOwner effectiveFormOwner();

FormLookup lookUpSavedForm(const FormOwner& owner, std::string_view formToken);

// The forms saved from one link (a calendar page's new-item link), the latest
// first (unsure ones too). Forgotten when the link was written before what the
// memory still holds, or the memory cannot be read just now: a form of it may
// then have been saved unseen.
struct LinkForms {
  std::vector<SavedForm> forms;
  bool forgotten = false;
};
LinkForms savedFormsOfLink(const FormOwner& owner, std::string_view linkToken);
// Adds (or renews) a saved form; 0, or -1 when the memory could not be written.
int rememberSavedForm(const FormOwner& owner, const SavedForm& saved);
// Records that the form's save begins, before its item is stored, with the
// times it is saved with: a save that is never recorded as ended (a crash, a
// full disk) leaves the form unsure. 0; 1 when the memory holds the form
// already (another agent began its save since it was looked up); -1 when the
// memory could not be written. Unless 0, its item must not be stored.
int rememberFormSaveBegun(const FormOwner& owner, std::string_view form, std::string_view link,
                          std::int32_t start, std::int32_t end);
// The form's save stored nothing: its begun save is forgotten. 0 or -1.
int forgetFormSaveBegun(const FormOwner& owner, std::string_view form);

// The directory of the memory files (db/database/server/webforms below the
// root by default); the owner's file name within it.
std::string savedFormsDirectory();
std::string savedFormsFileName(const FormOwner& owner);
// Test seam: another directory (empty: the default).
void setSavedFormsDirectoryForTesting(std::string directory);

}  // namespace tallro::webagent
