// The popup-note entries an item carries (its `popups`): each names a note
// file (popup_note_files.h) and holds who has seen it and whom it is for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/item_record.h"
#include "store/popup_entry.h"

namespace tallro {

// Entry and list operations. An empty name names no note file.

std::unique_ptr<PopupEntry> newpopup();
// Both leave a cleared entry; freepopupfields ignores null.
void clearpopup(PopupEntry* entry);
void freepopupfields(PopupEntry* entry);
void copypopup(PopupEntry* target, const PopupEntry& source);
// A copy; null for null.
std::unique_ptr<PopupEntry> popupdup(const PopupEntry* entry);
// Appends a cleared entry named `name`; a user >= 0 becomes a member of its
// seen and recipient sets.
void popupadd(Event* item, const std::string& name, std::int32_t user);
void popupappend(Event* item, const PopupEntry& entry);
// Copies of the first n entries (all when n exceeds them); empty for n < 1.
PopupList popuplistdup(const PopupList& entries, int n);
PopupList newpopuplist(int n);
// The entry of that name; null for a null item, a null or empty name, or none.
PopupEntry* popupfind(Event* item, const char* name);
// Name of the n-th (from 0) shown entry among the first `count`; null when
// there are fewer.
const char* popupnthshown(const PopupList& entries, int n, int count);
int popupcountshown(const Event* item);
// Entry i must exist.
const std::string& popupname(const PopupList& entries, int i);
std::int32_t popupstamp(const PopupList& entries, int i);
void setpopupstamp(PopupList* entries, int i, std::int32_t stamp);
void setpopupname(PopupEntry* entry, std::string name);
UserSet* popupseenset(PopupList* entries, int i);
UserSet* popuprecipientset(PopupList* entries, int i);
// Adds the named user ("__ALL__" = all users) in the current database; nothing
// for i out of range or no name.
void addpopupseen(PopupList* entries, int i, const char* name);
void addpopuprecipient(PopupList* entries, int i, const char* name);
// 1 when the recipient sets differ; else the name comparison when both have
// names, 1 when exactly one has, 0 when neither has.
int popupentrycmp(const PopupEntry& a, const PopupEntry& b);
// -1 when the counts differ or some pair in the same place differs, else 0.
int popuplistcmp(const Event* a, const Event* b);

}  // namespace tallro
