#include "directory/resource_title_prefixes.h"

#include <string>
#include <string_view>
#include <vector>

#include "directory/mail_templates.h"
#include "directory/session_identity.h"
#include "runtime/option_files.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

// The database whose user numbering the record holds, when it names a known
// one; null keeps the current one.
dbdom* recordDomain(const Event* item) {
  return item->database.empty() ? nullptr : finddbdom(item->database);
}

// The user named by `text` as user name or as alias (the full name a prefix
// shows); -1 when none. The alias goes through its row's user-name column,
// as alias rows need not line up with user rows.
std::int32_t userNamedBy(const std::string& text) {
  if (text.empty()) return -1;
  const std::int32_t byName = useridbyname(text.c_str());
  if (byName >= 0) return byName;
  return useridbyalias(text.c_str());
}

bool namesResource(const std::string& text) {
  if (text.empty()) return false;
  const std::int32_t byName = useridbyname(text.c_str());
  if (byName >= 0 && IsResourceUser(byName)) return true;
  const std::int32_t byAlias = useridbyalias(text.c_str());
  return byAlias >= 0 && IsResourceUser(byAlias);
}

// The title without a resource prefix written earlier (the title itself when
// it has none).
std::string withoutOldPrefix(const std::string& title) {
  const std::size_t from = title.find_first_not_of(':');
  if (from == std::string::npos) return title;
  const std::size_t colon = title.find(':', from);
  const std::string head = title.substr(from, colon == std::string::npos ? colon : colon - from);

  bool found = false;
  std::string kept;
  if (namesResource(head)) {
    found = true;
  } else {
    const std::vector<std::string> pieces = SplitTokens(head.c_str(), ",");
    for (std::size_t i = 0; i < pieces.size() && !found; ++i) {
      if (i == 0) {
        for (std::size_t at = 0; at < pieces[0].size(); ++at) {
          if (namesResource(pieces[0].substr(at))) {
            kept = pieces[0].substr(0, at);
            found = true;
            break;
          }
        }
      } else if (userNamedBy(pieces[i]) >= 0) {
        found = true;
      }
    }
  }
  if (!found) return title;
  if (colon == std::string::npos) return kept;
  std::string_view rest = std::string_view(title).substr(colon + 1);
  // The prefix is written as ": ", so its blank goes with it.
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return kept + std::string(rest);
}

}  // namespace

void PrefixTitleWithUsers(Event* item, std::int32_t extraUser) {
  if (item == nullptr || item->type != ITEM_EVENT) return;
  CurrentDomainScope scope(recordDomain(item));
  std::string title = withoutOldPrefix(item->title);

  UserSet resources;
  const int bits = nbits(&item->invitees);
  for (int i = 0; i < bits; ++i)
    if (testbit(&item->invitees, i) && IsResourceUser(i)) setbit(&resources, i);
  if (extraUser >= 0 && IsResourceUser(extraUser) && testbit(&item->invitees, extraUser))
    setbit(&resources, extraUser);

  if (countbits(&resources) > 0) {
    std::string prefixed;
    appendUserNames(&prefixed, &resources, 0);
    prefixed += ": ";
    prefixed += title;
    title = std::move(prefixed);
  }
  item->title = std::move(title);
}

void PrefixTitleForResource(Event* item, std::int32_t user) {
  if (item == nullptr || item->type != ITEM_EVENT) return;
  {
    CurrentDomainScope scope(recordDomain(item));
    if (!IsResourceUser(user)) return;
  }
  PrefixTitleWithUsers(item, user);
}

void PrefixTitlesOfList(ItemList* list) {
  if (list == nullptr) return;
  for (Event* item = list->first(); item != nullptr; item = list->next(item))
    PrefixTitleWithUsers(item, -1);
}

}  // namespace tallro
