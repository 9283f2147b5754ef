/*
 * Reads the site's attribute names, from the local file or the home domain's server, and finds the
 * users whose own lists hold all requested ones. Names travel as ','-separated text that
 * splitNames turns into lists for comparison. A missing file and a failed read stay apart on the
 * way up: the first gives empty text, the second nullopt.
 */
#include "directory/user_attributes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "directory/domain_user_sets.h"
#include "directory/user_info.h"
#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/option_files.h"
#include "runtime/retrying_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

std::vector<std::string> splitNames(const std::string& text) {
  return SplitTokens(text.c_str(), ",");
}

std::optional<std::string> readAttributesText(dbdom* home) {
  if (home != nullptr && isRemoteDom(home)) {
    RemoteAnswer<std::string> answer = RemReadArray(home, AttributesFilePath());
    if (answer.status == RemoteStatus::kNoFile) return std::string();
    if (!answer.answered()) return std::nullopt;
    return std::move(answer.value);
  }
  const std::string path = dbpath(AttributesFilePath());
  struct stat st {};
  if (RStat(path, &st) != 0) {
    // ENOTDIR counts as missing too: a parent in the path is not a directory, so the file cannot
    // exist. Other errors are failed reads.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::nullopt;
  }
  return readFileText(path);
}

}  // namespace

std::string AttributesFilePath() { return DbPaths::get().attributes; }

std::optional<std::string> ReadAttributeNames() {
  dbdom* home = homedbdom();
  // Only the attributes file's own read decides the answer.
  (void)LoadUserInfo(home, nullptr);
  std::optional<std::string> text = readAttributesText(home);
  if (!text) return std::nullopt;
  // Without a line feed find gives npos, and min then keeps the whole text; "a,b\nc" is cut to
  // "a,b".
  text->resize(std::min(text->find('\n'), text->size()));
  return text;
}

std::optional<std::vector<std::string>> AttributeNameList() {
  std::optional<std::string> names = ReadAttributeNames();
  if (!names) return std::nullopt;
  return splitNames(*names);
}

std::optional<std::vector<std::string>> UserAttributeList(std::int32_t user) {
  std::string attributes;
  const int found = GetUserAttributes(maindbdom(), user, 0, &attributes);
  if (found < 0) return std::nullopt;
  return splitNames(attributes);
}

std::string JoinAttributes(std::span<const char* const> names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator depends on the position, not on the text, so {"a", null, "b"} gives "a,,b".
    if (i > 0) joined += ',';
    if (names[i] != nullptr) joined += names[i];
  }
  return joined;
}

std::unique_ptr<DomainUserSet> FindUsersWithAttributes(std::string_view request,
                                                       const DomainUserSet* users) {
  const std::vector<std::string> wanted = splitNames(std::string(request));
  std::unique_ptr<DomainUserSet> found = NewDomainUserSet();
  for (const DomainUserSet* node = users; node != nullptr; node = node->next.get()) {
    dbdom* context = node->domain.empty() ? maindbdom() : finddbdom(node->domain);
    // An unknown domain is passed over before a node is requested for it in the result.
    if (context == nullptr) continue;
    DomainUserSet* target =
        GetDomainUserSetNode(found.get(), node->domain.empty() ? nullptr : node->domain.c_str());
    for (int user = 0; user < nbits(&node->set); ++user) {
      if (!testbit(&node->set, user)) continue;
      std::string attributes;
      const int has = GetUserAttributes(context, user, 0, &attributes);
      // One failed read drops the whole result, so callers must tell nullptr from a set in which
      // nobody matched.
      if (has < 0) return nullptr;
      // Users without attributes are left out here even for an empty request, which
      // HasAllAttributes alone would accept.
      if (has == 0 || attributes.empty()) continue;
      if (HasAllAttributes(splitNames(attributes), wanted)) setbit(&target->set, user);
    }
  }
  return found;
}

int HasAllAttributes(std::span<const std::string> held, std::span<const std::string> wanted) {
  for (const std::string& name : wanted) {
    // Names must match exactly, case included; the order and any extra held names do not matter.
    if (std::find(held.begin(), held.end(), name) == held.end()) return 0;
  }
  return 1;
}

int IsSingleAttribute(std::string_view text) {
  // Empty text has no ',' and so gives 1 as well.
  return text.find(',') == std::string_view::npos ? 1 : 0;
}

}  // namespace tallro
