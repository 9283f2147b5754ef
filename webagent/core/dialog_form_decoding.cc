/*
 * Turns the deferred pairs of a query into a dialog form in two passes and some finishing steps.
 * The first pass fills the fields and learns which way a list button moves users; the second
 * applies the button's moves to the pending added and removed lists, so it needs the first to be
 * complete. The chosen user, defaults and dates follow, and group members come last because they
 * depend on the filters and the permission type. Names are resolved against the process's current
 * database, so each step runs in a scope that sets it and puts the previous one back.
 */
#include "webagent/core/dialog_form_decoding.h"

#include <optional>
#include <string>
#include <string_view>

#include "directory/domain_user_sets.h"
#include "directory/groups.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/user_sets.h"
#include "webagent/core/database_names.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/group_choice.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/pending_user_lists.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/query_pairs.h"

namespace tallro::webagent {
namespace {

constexpr std::string_view kFindButton = "fd:dofind";
constexpr std::string_view kTitleSearch = "Title";
constexpr const char* kNoChosenUser = "__EMPTY__";
// The password step's number follows "psw" and one separator.
constexpr std::size_t kPasswordStepAt = 4;
// Permission types of the Security page.
constexpr std::uint8_t kReaders = 1;
constexpr std::uint8_t kSchedulers = 2;
constexpr std::uint8_t kAgents = 3;
// Overbooking choices.
constexpr std::uint8_t kAllowConflicts = 1;
constexpr std::uint8_t kRefuseConflicts = 2;

enum class Direction { none, add, remove };

// The database the user keys of the form are looked up in, switched only
// through the scope guard so that the previous one comes back at the end.
class CurrentDatabase {
 public:
  explicit CurrentDatabase(dbdom* d) { scope_.emplace(d); }
  // A null database leaves the present selection as it is.
  void select(dbdom* d) {
    if (d == nullptr) return;
    // The old scope ends before the next one opens, so scopes do not stack up and each starts from
    // the database that was current before this object was made.
    scope_.reset();
    scope_.emplace(d);
  }

 private:
  std::optional<CurrentDomainScope> scope_;
};

// The default filters and the later test for "no particular database" both take their text from
// here, so they agree whatever language the catalogue supplies.
std::string allText() { return catgets(processCatalogue(), 62, 37, "All"); }

std::int32_t monthOf(const std::string& value) {
  return findNameIndex(monthNames(), value.c_str());
}

// A search year is reckoned with (the year lists, the span): one outside the
// calendar's years is not taken.
void setFindYear(std::string_view value, FormDate* date) {
  if (const auto year = queryNumberIn(value, FORM_CALENDAR_YEAR_MIN, FORM_YEAR_MAX)) {
    // Years are counted from 1900, so 2024 is stored as 124. A refused year leaves the field at
    // its earlier value.
    date->year = *year - 1900;
  } else {
    debuglog("query key of a search year: out of range, refused");
  }
}

// The user a list key names, put into the list in his database (the one of a
// qualified name, else the current one).
void putUser(DomainUserSet* list, const std::string& value) {
  dbdom* domain = nullptr;
  const std::int32_t user = userIndexOfQualifiedName(value, &domain);
  if (user < 0 || list == nullptr) return;
  DomainUserSetAdd(list, user, domain != nullptr ? domain : curdbdom());
}

// A list button: the user leaves `opposite` when he is pending there, else he
// joins `into`.
void moveUser(DomainUserSet* into, DomainUserSet* opposite, const std::string& value) {
  dbdom* domain = nullptr;
  const std::int32_t user = userIndexOfQualifiedName(value, &domain);
  if (user < 0 || into == nullptr || opposite == nullptr) return;
  const dbdom* ctx = domain != nullptr ? domain : curdbdom();
  if (DomainUserSetHas(opposite, user, ctx) != 0) {
    DomainUserSetRemove(opposite, user, ctx);
  } else {
    DomainUserSetAdd(into, user, ctx);
  }
}

// What the first pass learns for the steps after it. When several button keys arrive, the last one
// sets the direction.
struct FirstPass {
  Direction direction = Direction::none;
  bool showMembers = false;
};

// Pairs are applied in query order: a repeated single-valued key overwrites the earlier value,
// while the user list keys accumulate.
void applyFirstPassPair(DialogForm& form, const QueryPair& pair, std::int32_t field,
                        CurrentDatabase& current, FirstPass& pass) {
  const std::string& value = pair.value;
  switch (field) {
    // Choosing a database here also counts as an add, so the list user later replaces the chosen
    // user as with the add key.
    case FK_dbn:
      current.select(findNamedDatabase(value));
      pass.direction = Direction::add;
      break;
    case FK_add:
      pass.direction = Direction::add;
      break;
    case FK_sub:
      pass.direction = Direction::remove;
      break;
    case FK_dbf:
      form.databaseFilter = value;
      // The filter text is kept even when the lookup gives no database; only the selection then
      // stays unchanged.
      current.select(findNamedDatabase(value));
      break;
    case FK_gpf:
      form.groupFilter = value;
      break;
    case FK_ssl:
      pass.showMembers = true;
      break;
    case FK_pbu:
      form.chosenUser = value;
      break;
    case FK_slu:
      form.listUser = value;
      break;
    case FK_fty:
      form.findType = queryNumber(value);
      break;
    case FK_fdb:
      form.searchTitle = value == kTitleSearch ? 1 : 0;
      break;
    case FK_fds:
      form.searchText = value;
      break;
    case FK_fsm:
      form.from.month = monthOf(value);
      break;
    case FK_fem:
      form.to.month = monthOf(value);
      break;
    case FK_fsd:
      // Days are kept counted from 0: a given 15 becomes 14.
      form.from.day = queryNumberMinus(value, 1);
      break;
    case FK_fed:
      form.to.day = queryNumberMinus(value, 1);
      break;
    case FK_fsy:
      setFindYear(value, &form.from);
      break;
    case FK_fey:
      setFindYear(value, &form.to);
      break;
    case FK_sdf:
      form.securityDatabaseFilter = value;
      break;
    case FK_sgf:
      form.securityGroupFilter = value;
      break;
    case FK_spt:
      // A 0 counts as not given and is replaced in dialogFormDefaults.
      form.permissionTypeShown = static_cast<std::uint8_t>(queryNumber(value));
      break;
    case FK_sra:
      putUser(form.readersAdded.get(), value);
      break;
    case FK_ssa:
      putUser(form.schedulersAdded.get(), value);
      break;
    case FK_saa:
      putUser(form.agentsAdded.get(), value);
      break;
    case FK_srs:
      putUser(form.readersRemoved.get(), value);
      break;
    case FK_sss:
      putUser(form.schedulersRemoved.get(), value);
      break;
    case FK_sas:
      putUser(form.agentsRemoved.get(), value);
      break;
    case FK_sob:
      form.overbooking = static_cast<std::uint8_t>(queryNumber(value));
      break;
    case FK_ssh:
      form.workStart.hour = queryNumber(value);
      break;
    case FK_ssm:
      form.workStart.minute = queryNumber(value);
      break;
    case FK_ssP:
      form.workStart.pm = queryNumber(value);
      break;
    case FK_seh:
      form.workEnd.hour = queryNumber(value);
      break;
    case FK_sem:
      form.workEnd.minute = queryNumber(value);
      break;
    case FK_seP:
      form.workEnd.pm = queryNumber(value);
      break;
    case FK_psw: {
      const std::string_view name = pair.name;
      // The step number is part of the key's name, not its value: "psw:2" yields "2". A name with
      // nothing after the separator yields empty text.
      const std::string_view step =
          name.size() > kPasswordStepAt ? name.substr(kPasswordStepAt) : std::string_view();
      form.passwordStep = static_cast<std::uint8_t>(queryNumber(step));
      break;
    }
    case FK_opw:
      form.oldPassword = value;
      break;
    case FK_npw:
      form.newPassword = value;
      break;
    case FK_vpw:
      form.repeatedPassword = value;
      break;
    default:
      break;
  }
}

void applySecondPassPair(DialogForm& form, std::int32_t field, const std::string& value,
                         Direction direction) {
  // Unlike in the first pass, names without a database are resolved in the main database here,
  // whatever the query selected.
  const CurrentDomainScope atMain(maindbdom());
  // A key takes effect only with its own direction: srA is ignored on a remove, srS on an add, and
  // without a button nothing moves.
  if (direction == Direction::add) {
    if (field == FK_srA) moveUser(form.readersAdded.get(), form.readersRemoved.get(), value);
    if (field == FK_ssA) moveUser(form.schedulersAdded.get(), form.schedulersRemoved.get(), value);
    if (field == FK_saA) moveUser(form.agentsAdded.get(), form.agentsRemoved.get(), value);
  } else if (direction == Direction::remove) {
    if (field == FK_srS) moveUser(form.readersRemoved.get(), form.readersAdded.get(), value);
    if (field == FK_ssS) moveUser(form.schedulersRemoved.get(), form.schedulersAdded.get(), value);
    if (field == FK_saS) moveUser(form.agentsRemoved.get(), form.agentsAdded.get(), value);
  }
}

}  // namespace

int decodeDialogForm(DecodedRequest& request, FormActions& /*actions*/,
                     const QueryDecoding& decoding) {
  // A form already present is filled further, not reset, so its fields and pending lists carry
  // over.
  if (!request.dialogForm) request.dialogForm = newDialogForm();
  DialogForm& form = *request.dialogForm;
  FirstPass pass;
  {
    // The block ends the selection made by the query's database keys before the second pass
    // starts.
    CurrentDatabase current(maindbdom());
    for (const DeferredPair& d : decoding.deferred) {
      if (d.field >= 0) applyFirstPassPair(form, *d.pair, d.field, current, pass);
    }
  }
  // A separate loop, since the button's pair may come after the list pairs, and moveUser must see
  // the pending lists complete to recognise a change it should cancel.
  for (const DeferredPair& d : decoding.deferred) {
    if (d.field >= 0) applySecondPassPair(form, d.field, d.pair->value, pass.direction);
  }
  // The session is read for the Find page only and must be set there.
  if (request.kind == PAGE_FIND && request.session->findButton == kFindButton) form.doFind = 1;
  // After an add the list selection becomes the chosen user, even when it is unset, and is then
  // cleared. This overrides any pbu value from the first pass.
  if (pass.direction == Direction::add) {
    form.chosenUser = form.listUser;
    form.listUser.reset();
  } else if (pass.direction == Direction::remove) {
    // A remove puts this marker in place of the chosen user and leaves the list user alone.
    form.chosenUser = kNoChosenUser;
  }
  {
    // The overbooking default reads curdbdom(), so the main database has to be current here.
    const CurrentDomainScope atMain(maindbdom());
    dialogFormDefaults(request);
  }
  normalizeDialogDates(form);
  // The editor's forms show their group members as they decode.
  if (pass.showMembers && request.kind == PAGE_SECURITY) showSecurityGroupMembers(request);
  return 0;
}

void dialogFormDefaults(DecodedRequest& request) {
  DialogForm& form = *request.dialogForm;
  for (std::optional<std::string>* filter : {&form.databaseFilter, &form.groupFilter,
                                             &form.securityDatabaseFilter,
                                             &form.securityGroupFilter}) {
    // Only a filter that was not sent is replaced; one sent empty counts as given and stays empty.
    if (!filter->has_value()) *filter = allText();
  }
  if (form.permissionTypeShown == 0) form.permissionTypeShown = kReaders;
  if (request.kind == PAGE_SECURITY && form.overbooking == 0) {
    const std::int32_t user = GetEffectiveUser();
    const UserSet refusing = GetNoConflictUsers(curdbdom(), user);
    // The sign is tested first so that a negative user index is never used as a bit number; such a
    // user gets the allow choice.
    form.overbooking = user >= 0 && testbit(&refusing, user) != 0 ? kRefuseConflicts
                                                                  : kAllowConflicts;
  }
}

void normalizeDialogDates(DialogForm& form) {
  // The from month alone decides for both dates; without it the to date is left untouched as well.
  if (form.from.month < 0) return;
  for (FormDate* date : {&form.from, &form.to}) {
    // NormalizeDate changes its arguments in place, so the values pass through int locals and are
    // written back together.
    int year = date->year;
    int month = date->month;
    int day = date->day;
    NormalizeDate(&year, &month, &day);
    date->year = year;
    date->month = month;
    date->day = day;
  }
}

void showSecurityGroupMembers(DecodedRequest& request) {
  DialogForm& form = *request.dialogForm;
  DomainUserSet* added = nullptr;
  DomainUserSet* removed = nullptr;
  switch (form.permissionTypeShown) {
    case kReaders:
      added = form.readersAdded.get();
      removed = form.readersRemoved.get();
      break;
    case kSchedulers:
      added = form.schedulersAdded.get();
      removed = form.schedulersRemoved.get();
      break;
    case kAgents:
      added = form.agentsAdded.get();
      removed = form.agentsRemoved.get();
      break;
    default:
      // Any other permission type has no pair of lists, so nothing is changed.
      return;
  }
  const std::string all = allText();
  const std::string filter = form.securityDatabaseFilter.value_or(all);
  // The "All" text, or a name that finds no database, falls back to the current database; without
  // one there is nothing to show.
  dbdom* database = filter == all ? nullptr : findNamedDatabase(filter);
  if (database == nullptr) database = curdbdom();
  if (database == nullptr) return;
  std::string group =
      chosenGroupName(database->groups.get(), form.securityGroupFilter.value_or(all));
  // An empty result from the group choice is treated as "All".
  if (group.empty()) group = all;
  // Opened before the members are fetched, so that the lookup and the list edits both run with
  // this database current.
  const CurrentDomainScope inDatabase(database);
  // Declared outside the branch because `members` may point into it and is still used after the
  // branch ends.
  std::unique_ptr<DomainUserSet> everyone;
  const DomainUserSet* members = nullptr;
  if (database->groups) {
    members = FindGroupMembers(database->groups.get(), group.c_str());
  } else {
    everyone = GetAllUsersDomainSet();
    members = everyone.get();
  }
  applyListEdits(nullptr, added, removed, members);
}

}  // namespace tallro::webagent
