/*
 * Writes the select lists for databases, groups and users, and turns the names that forms send
 * back into databases, users and groups. The user lists are first gathered in a UserOptions and
 * then written in one go by writeUserList. A user is a bit number that means something only within
 * one database, so names are looked up under a CurrentDomainScope for the database the set belongs
 * to. A group's members form a chain with one set per database, and option values carry the
 * database name where the number of databases makes the bare name ambiguous.
 */
#include "webagent/pages/choosers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/groups.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "webagent/core/database_connection.h"
#include "webagent/core/database_names.h"
#include "webagent/core/free_time.h"
#include "webagent/core/group_choice.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/core/user_lookup.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

// The word a form sends for every user of a database or group.
std::string allName() { return catgets(processCatalogue(), 62, 37, "All"); }
// The label of a group table's first group in the group list.
std::string topGroupLabel() { return catgets(processCatalogue(), 8, 3, "All"); }

bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// The options of one user list as they are gathered.
struct UserOptions {
  // The vectors run in parallel, so a label, its value and, where marks are used, its mark must be
  // added together.
  std::vector<std::string> labels;
  std::vector<std::string> values;  // one per label; "" writes no value
  std::vector<std::uint8_t> selected;
  // The index of the entry chosen in a single-choice list, -1 for none; a multiple list goes by
  // the marks instead.
  int preselected = -1;
};

// Appends the members of `users` (of the current database) in index order.
// `database` names the values when `withValues`; a member whose label equals
// `selectedLabel` becomes the preselected entry (the last match wins).
void appendMembers(UserOptions* options, const UserSet& users, bool withValues,
                   const std::string& database, const char* selectedLabel) {
  const int bits = nbits(&users);
  for (int user = 0; user < bits; ++user) {
    // Bits that are not set get no option, so an option's index is not the user's number;
    // preselected is therefore taken from the count of labels so far.
    if (!testbit(&users, user)) continue;
    std::string label = userdisplayname(user);
    if (selectedLabel != nullptr && compareSqueezedNames(label, selectedLabel) == 0)
      options->preselected = static_cast<int>(options->labels.size());
    // The value is made before the label is moved away on the next line.
    options->values.push_back(userOptionValue(withValues, database, label));
    options->labels.push_back(std::move(label));
  }
}

// Writes the list: a multiple list with `selected` marks, else a list of one
// choice with the preselected entry; always with the pad option.
void writeUserList(const UserOptions& options, int multiple, int size, const char* field,
                   const Markup& naming = {}) {
  // The pointers lead into the strings of options, which must stay unchanged until the list is
  // written.
  const std::vector<const char*> labels = textPointers(options.labels);
  std::vector<const char*> values = textPointers(options.values);
  // A null pointer stands for an option without a value; the browser then sends the option's text.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (options.values[i].empty()) values[i] = nullptr;
  if (multiple)
    genMultiSelect(size, field, options.selected, labels, values, 1, naming);
  else
    genSizedSelect(size, field, options.preselected, labels, values, 1, naming);
}

// The database a member-list node names; the main one when it names none known.
dbdom* nodeDatabase(const DomainUserSet* node) {
  dbdom* d = node->domain.empty() ? nullptr : finddbdom(node->domain);
  return d != nullptr ? d : maindbdom();
}

}  // namespace

// Tries the alias before the name, so an alias wins when it equals another database's name. An
// empty name, the word for all and an unknown name all give the current database; callers still
// test the result for null.
dbdom* resolveDatabase(const char* name) {
  if (isEmpty(name) || compareSqueezedNames(name, allName()) == 0) return curdbdom();
  if (dbdom* d = findDatabaseByAlias(name)) return d;
  if (dbdom* d = findDatabaseByName(name)) return d;
  return curdbdom();
}

std::string userOptionValue(bool withValues, std::string_view database,
                            std::string_view displayName) {
  // Three outcomes: the name with its database; an empty string when the plain form name equals
  // the display name, so that the label can serve as the value; otherwise the plain form name.
  if (withValues && !database.empty()) return qualifiedUserName(database, displayName);
  std::string plain = unqualifiedFormName(displayName);
  return plain == displayName ? std::string() : plain;
}

// Puts the database in back quotes before the name. For "east" and "Room 5" that is 4 + 6
// characters and the 2 quotes, the 12 reserved.
std::string qualifiedUserName(std::string_view database, std::string_view displayName) {
  std::string text;
  text.reserve(database.size() + displayName.size() + 2);
  text += '`';
  text += database;
  text += '`';
  text += displayName;
  return text;
}

// Takes the first of alias, name and host that is set, and the word for all when there is no
// database or none of them is.
std::string databaseLabel(const dbdom* database) {
  if (database == nullptr) return allName();
  if (!database->alias.empty()) return database->alias;
  if (!database->name.empty()) return database->name;
  return database->host.empty() ? allName() : database->host;
}

void genDatabaseFilter(dbdom* /*database*/, const char* selectedLabel, const char* field) {
  genComment("BEGINNING OF DB FILTER");
  // The list is a ring whose head is not a database entry, so the walk starts behind it and ends
  // on coming back to it.
  std::vector<std::string> labels;
  // In list order, as dbdomlabel counts; a blank option would name nothing
  // the user can recognise.
  if (const dbdom* head = dbdomlist())
    for (const dbdom* d = head->next; d != head; d = d->next) labels.push_back(databaseLabel(d));
  // Without a wanted label the first entry is chosen. Otherwise the search stops at the first
  // match, and -1 remains when nothing matches.
  int preselected = isEmpty(selectedLabel) ? 0 : -1;
  for (std::size_t i = 0; preselected < 0 && i < labels.size(); ++i)
    if (compareSqueezedNames(labels[i], selectedLabel) == 0) preselected = static_cast<int>(i);
  genSelect(field, preselected, textPointers(labels), {}, 1);
  genComment("END OF DB FILTER");
}

void genGroupSelect(const char* databaseName, const char* selectedGroup, const char* field,
                    int size) {
  dbdom* d = resolveDatabase(databaseName);
  // The result is not looked at: the options come from whatever group table the database has after
  // this call, and without one just the pad option is written.
  ensureDbConnected(d, 0);
  const Markup name = attributeValue(textOrEmpty(field));
  replyPrintf("<select size=%i name=%s id=%s>", size, name, name);
  genGroupOptions(d != nullptr ? d->groups.get() : nullptr, 0, selectedGroup);
  // The last option is a run of no-break spaces that keeps a list of short names, or an empty one,
  // from shrinking below the pad width.
  replyWrite("<option>");
  for (int i = selectPadWidth(); i > 0; --i) replyWrite("&nbsp;");
  replyWrite({"\n", "</select>"});
}

namespace {

// Goes depth first, so each group is followed directly by the groups nested in it.
void writeGroupOptions(const GroupTable* table, int depth, const std::string& selected) {
  if (table == nullptr) return;
  for (const GroupEntry& entry : table->entries) {
    // An entry without a name is passed over together with what is nested in it.
    if (entry.name.empty()) continue;
    const std::string name = entry.name == "All" ? topGroupLabel() : entry.name;
    // The value is the name alone: a label with the nesting marks, or one the
    // browser trims, would not name the group exactly.
    const bool chosen = compareSqueezedNames(name, selected) == 0;
    replyWrite({chosen ? Markup("<option selected value=\"") : Markup("<option value=\""),
                htmlEscape(name), "\">"});
    // The nesting marks: a dash per level and an arrow.
    for (int i = 0; i < depth; ++i) replyWrite("-");
    if (depth != 0) replyWrite("&gt;");
    replyWrite({htmlEscape(name), "\n"});
    // Each level adds two to the depth, so from 0 the nested groups get two dashes and the arrow,
    // and those inside them four.
    writeGroupOptions(entry.nested.get(), depth + 2, selected);
  }
}

}  // namespace

void genGroupOptions(const GroupTable* table, int depth, const char* selectedGroup) {
  std::string selected = chosenGroupName(table, selectedGroup != nullptr ? selectedGroup : "");
  // A name that has no members in this table cannot be marked as chosen, so the choice goes to the
  // word for all.
  if (FindGroupMembers(table, selected.c_str()) == nullptr) selected = allName();
  writeGroupOptions(table, depth, selected);
}

// groupName is read and may be written: when the group is unknown and the list for all is used
// instead, it is set to that word, so the caller can show the group actually listed.
void genGroupUserSelect(const char* databaseName, std::string* groupName, const char* field,
                        UserFilter filter, int multiple, int size, const char* selectedLabel) {
  dbdom* d = resolveDatabase(databaseName);
  UserOptions options;
  {
    // The inner block ends the scope before the list is written; by then the labels and values are
    // plain strings that need no current database.
    CurrentDomainScope scope(d);
    const std::string group = chosenGroupName(d != nullptr ? d->groups.get() : nullptr,
                                              groupName != nullptr ? *groupName : "");
    const char* selected = selectedLabel != nullptr ? selectedLabel : "";
    bool reachable = true;
    if (d != nullptr && d != maindbdom()) {
      // The browse and proxy choosers ask a database anew each time: the user
      // may be waiting for one that was down.
      const std::string_view f = field != nullptr ? field : "";
      const bool force = f == "pun" || f == "bun";
      ensureDbConnected(d, force ? 1 : 0);
      // A failed connection empties the list just for the two forced fields; for other fields the
      // list is built from the sets the database object already holds.
      reachable = !force || d->connected != 0;
    }
    if (!reachable || d == nullptr) {
      // Nothing to list.
    } else if (d->groups == nullptr) {
      // Without a group table all users of the database are offered. The filter works on a local
      // copy, so the database's own set is not narrowed.
      UserSet users;
      if (d->allUsers != nullptr) copybits(&users, d->allUsers.get());
      if (filter != nullptr) filter(d, &users);
      appendMembers(&options, users, d != maindbdom(), d->name, nullptr);
    } else {
      const DomainUserSet* members = FindGroupMembers(d->groups.get(), group.c_str());
      if (members == nullptr) {
        const std::string all = allName();
        members = FindGroupMembers(d->groups.get(), all.c_str());
        if (members != nullptr && groupName != nullptr) *groupName = all;
      }
      // Bare names suffice only when all members come from the main database; several nodes, or
      // another database, call for values that name it.
      const bool withValues = (members != nullptr && members->next != nullptr) || d != maindbdom();
      for (const DomainUserSet* node = members; node != nullptr; node = node->next.get()) {
        dbdom* nodeDb = nodeDatabase(node);
        // Each node's bits count users of its own database, so that one must be current while the
        // names are looked up; the outer scope holds again after each pass.
        CurrentDomainScope nodeScope(nodeDb);
        UserSet users;
        // As above, the filter gets a copy and the group table keeps its members.
        copybits(&users, &node->set);
        if (filter != nullptr) filter(nodeDb, &users);
        appendMembers(&options, users, withValues, node->domain, selected);
      }
    }
  }
  writeUserList(options, multiple, size, field);
}

void genDomainUserSetSelect(const DomainUserSet* list, const DomainUserSet* selected, int multiple,
                            const char* field, int size, const Markup& naming) {
  UserOptions options;
  // With a single node the database is not in doubt, and the values stay unqualified.
  const bool withValues = list != nullptr && list->next != nullptr;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    dbdom* nodeDb = node->domain.empty() ? nullptr : finddbdom(node->domain);
    CurrentDomainScope scope(nodeDb);
    const DomainUserSet* chosen =
        selected != nullptr ? FindDomainUserSetNode(selected, node->domain.c_str()) : nullptr;
    // Where this node's options begin: if the first node gave 3 options, the second starts at 3.
    const std::size_t first = options.labels.size();
    appendMembers(&options, node->set, withValues, node->domain, nullptr);
    // The members in index order again, to mark those chosen.
    std::size_t entry = first;
    const int bits = nbits(&node->set);
    for (int user = 0; user < bits; ++user) {
      // The test and order must be the same as in appendMembers, so that one mark is added per
      // label and entry keeps pointing at the right option.
      if (!testbit(&node->set, user)) continue;
      const bool on = chosen != nullptr && testbit(&chosen->set, user);
      options.selected.push_back(on ? 1 : 0);
      // For a single-choice list the last chosen user wins; a multiple list uses all the marks.
      if (on) options.preselected = static_cast<int>(entry);
      ++entry;
    }
  }
  writeUserList(options, multiple, size, field, naming);
}

void genAvailabilityUserSelect(const Event* item, const TimeRange& range, const char* databaseName,
                               std::string* groupName, const char* modeName, const char* field,
                               int multiple, int size, const char* selectedLabel) {
  // 0 every user, 1 the free ones, 2 the busy ones.
  const int mode = findNameIndex(AvailabilityFilterNames(), modeName);
  // Unlike genGroupUserSelect, this connects to a database other than the main one anew whatever
  // the field; if that fails, members stays null and the list has no users.
  dbdom* d = resolveDatabase(databaseName);
  bool reachable = d != nullptr;
  if (reachable && d != maindbdom()) reachable = ensureDbConnected(d, 1) == 0 && d->connected != 0;
  const DomainUserSet* members = nullptr;
  if (reachable && d->groups != nullptr) {
    const std::string group =
        chosenGroupName(d->groups.get(), groupName != nullptr ? *groupName : "");
    members = FindGroupMembers(d->groups.get(), group.c_str());
    if (members == nullptr) members = FindGroupMembers(d->groups.get(), allName().c_str());
  }
  // The loop walks its own copy, released on return, so it does not depend on the group table
  // staying unchanged during the calls for each database.
  const std::unique_ptr<DomainUserSet> copy = DupDomainUserSet(members);
  const bool withValues = copy != nullptr && copy->next != nullptr;
  const char* selected = selectedLabel != nullptr ? selectedLabel : "";
  UserOptions shown;  // every user, or the free ones
  UserOptions busy;
  for (const DomainUserSet* node = copy.get(); node != nullptr; node = node->next.get()) {
    dbdom* nodeDb = nodeDatabase(node);
    // Asked once per database and tested per user below; a null result means that the state of its
    // users is not known.
    const std::unique_ptr<UserSet> busyUsers = usersBusyInRange(nodeDb, item, range);
    UserSet users;
    copybits(&users, &node->set);
    keepSchedulableUsers(nodeDb, &users);
    CurrentDomainScope scope(nodeDb);
    const int bits = nbits(&users);
    for (int user = 0; user < bits; ++user) {
      if (!testbit(&users, user)) continue;
      // Without the database's items nobody there is known free or busy.
      const bool known = busyUsers != nullptr;
      const bool isBusy = known && testbit(busyUsers.get(), user) != 0;
      // Users of unknown state appear just in the list of every user; they would be misleading
      // among either the free or the busy ones.
      if (!known && mode != 0) continue;
      // Mode 0 keeps everyone in one list in index order; otherwise the busy are split off, and
      // the choice at the end picks one of the two lists.
      UserOptions* list = isBusy && mode != 0 ? &busy : &shown;
      const std::string name = userdisplayname(user);
      // The mark goes before the name: "?--" for unknown, "U--" for busy, "A--" for free. The
      // wanted label is compared with the mark included, so a user whose state has changed since
      // is not preselected.
      std::string label = std::string(!known ? "?" : isBusy ? "U" : "A") + "--" + name;
      if (compareSqueezedNames(label, selected) == 0)
        list->preselected = static_cast<int>(list->labels.size());
      // A value, when there is one, names the user without the label's mark.
      list->values.push_back(userOptionValue(withValues, node->domain, name));
      list->labels.push_back(std::move(label));
    }
  }
  writeUserList(mode == 2 ? busy : shown, multiple, size, field);
}

std::string userLabelWithDatabase(std::int32_t user, const char* databaseName, bool withDatabase) {
  if (withDatabase && !isEmpty(databaseName)) {
    // The number is looked up in the named database. When that database is unknown, or none is
    // asked for, the number is taken as one of the current database and the bare display name is
    // returned.
    if (dbdom* d = finddbdom(databaseName)) {
      CurrentDomainScope scope(d);
      return qualifiedUserName(d->name, userdisplayname(user));
    }
  }
  return userdisplayname(user);
}

std::string userFormName(std::int32_t user, const char* databaseName, bool withDatabase) {
  // The database is checked here as well because userLabelWithDatabase would answer an unknown one
  // with the display name, where a form needs the unqualified form name.
  if (withDatabase && !isEmpty(databaseName) && finddbdom(databaseName) != nullptr)
    return userLabelWithDatabase(user, databaseName, true);
  return unqualifiedFormName(userdisplayname(user));
}

std::int32_t userIndexInDatabase(const char* name, dbdom* database) {
  // userIndexOfName searches the current database, so the given one is made current for the call.
  CurrentDomainScope scope(database);
  return userIndexOfName(name);
}

// Searches depth first and returns the first entry whose name is exactly equal, case and spacing
// included. The pointer leads into the table and is good only as long as the table is.
const GroupEntry* findGroupEntry(const char* name, const GroupTable* table) {
  if (name == nullptr || table == nullptr) return nullptr;
  for (const GroupEntry& entry : table->entries) {
    if (entry.name.empty()) continue;
    if (entry.name == name) return &entry;
    if (const GroupEntry* found = findGroupEntry(name, entry.nested.get())) return found;
  }
  return nullptr;
}

// Returns 0 when the members were assigned and 1 otherwise; on 1 the destination has not been
// touched. An unknown group is a failure here, not replaced by the group for all.
int assignGroupMembers(DomainUserSet* destination, const char* groupName, dbdom* database) {
  if (destination == nullptr || database == nullptr) return 1;
  const std::string name =
      chosenGroupName(database->groups.get(), groupName != nullptr ? groupName : "");
  const DomainUserSet* members = FindGroupMembers(database->groups.get(), name.c_str());
  if (members == nullptr) return 1;
  AssignDomainUserSet(destination, members);
  return 0;
}

// Gives the entry that directly holds the named group. A top-level group has no parent and gives
// null, as do an unknown name and the word for all.
const GroupEntry* parentGroupOf(const char* name, const GroupTable* table) {
  if (isEmpty(name) || table == nullptr || allName() == name) return nullptr;
  for (const GroupEntry& entry : table->entries) {
    if (entry.name.empty() || entry.nested == nullptr) continue;
    // The groups directly inside an entry are compared before going deeper, so when a name occurs
    // twice under it the shallower one decides the parent.
    for (const GroupEntry& inner : entry.nested->entries)
      if (!inner.name.empty() && inner.name == name) return &entry;
    if (const GroupEntry* found = parentGroupOf(name, entry.nested.get())) return found;
  }
  return nullptr;
}

}  // namespace tallro::webagent
