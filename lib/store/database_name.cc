#include "store/database_name.h"

#include <mutex>
#include <unordered_map>

namespace tallro {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::string_view, void*> names;  // keyed by the shared text itself
};

// Never destroyed: records may still let go of names while the process exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

const std::string& DatabaseName::none() {
  static const std::string* empty = new std::string;
  return *empty;
}

const DatabaseName::Shared* DatabaseName::intern(std::string_view text) {
  if (text.empty()) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (auto it = t.names.find(text); it != t.names.end()) {
    auto* found = static_cast<Shared*>(it->second);
    found->holders.fetch_add(1, std::memory_order_relaxed);
    return found;
  }
  auto* made = new Shared{{1}, std::string(text)};
  t.names.emplace(std::string_view(made->text), made);
  return made;
}

// Under the table's lock, so that a name found by intern() is never freed
// between its lookup and its count.
void DatabaseName::release(const Shared* name) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto* shared = const_cast<Shared*>(name);
  if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  t.names.erase(std::string_view(shared->text));
  delete shared;
}

std::size_t DatabaseName::heldNames() {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.names.size();
}

}  // namespace tallro
