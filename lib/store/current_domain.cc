/*
 * Holds the process-wide slots that name the domains in use and, with threads on, a separate
 * current domain for a thread that has called initthreaddbdom. Lookups and switches of the current
 * domain choose between the two through perThread, while the other slots are shared by all
 * threads. The slots do not own their records, so forgetdbdomslots has to run before one is freed.
 */
#include "store/current_domain.h"

#include <memory>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "store/database_domains.h"
#include "store/database_reports.h"

namespace tallro {
namespace {

constexpr std::size_t kScratchSize = 30720;

struct Slots {
  dbdom* current = nullptr;
  dbdom* main = nullptr;
  dbdom* second = nullptr;
  dbdom* login = nullptr;
  dbdom* home = nullptr;
};
Slots slots;

// With threads on each thread keeps its own current record, set up by initthreaddbdom.
thread_local bool threadHasCurrent = false;
thread_local dbdom* threadCurrent = nullptr;
thread_local std::unique_ptr<std::vector<char>> threadScratch;
std::unique_ptr<std::vector<char>> globalScratch;

// Both conditions count: a thread that has not run initthreaddbdom still uses the shared slot.
bool perThread() { return threadsEnabled() != 0 && threadHasCurrent; }

void setCurrent(dbdom* d) {
  if (perThread()) {
    threadCurrent = d;
  } else {
    slots.current = d;
  }
}

DbPathMode pathMode() {
  // The main domain decides first; the current one is asked only when main is neither served nor a
  // web agent's.
  const dbdom* main = slots.main;
  if (main == nullptr || isserverdb(main) || iswebagentdb(main)) return DbPathMode::kAsGiven;
  const dbdom* current = curdbdom();
  if (current != nullptr && current->standalone) return DbPathMode::kStandalone;
  if (current != nullptr && isserverdb(current)) return DbPathMode::kServed;
  return DbPathMode::kClient;
}

}  // namespace

dbdom* curdbdom() { return perThread() ? threadCurrent : slots.current; }
dbdom* maindbdom() { return slots.main; }
dbdom* seconddbdom() { return slots.second; }
dbdom* logindbdom() { return slots.login; }
dbdom* homedbdom() { return slots.home; }

void selectdbdom(dbdom* d) {
  setServedDatabaseTest(mainisserverdb);
  setCurrent(d);
  slots.main = d;
  slots.second = d;
}

void selectlogindbdom(dbdom* d) {
  selectdbdom(d);
  slots.login = d;
}

void initdbdoms(dbdom* d) {
  selectlogindbdom(d);
  slots.home = d;
}

CurrentDomainScope::CurrentDomainScope(dbdom* d) : previous_(curdbdom()) {
  if (d != nullptr) setCurrent(d);
}

CurrentDomainScope::~CurrentDomainScope() { setCurrent(previous_); }

// Thread-local storage needs no keys to be made first.
void initdbdomkeys() {}

void initthreaddbdom() {
  threadCurrent = slots.current;
  threadHasCurrent = true;
  threadScratch.reset();
}

// Later calls hand out the same area, so a new use overwrites the previous contents.
char* threadscratchbuf() {
  std::unique_ptr<std::vector<char>>& area = perThread() ? threadScratch : globalScratch;
  if (!area) area = std::make_unique<std::vector<char>>(kScratchSize);
  return area->data();
}

void installDomainPathMode() { setDbPathModeSource(pathMode); }

// An open CurrentDomainScope keeps its saved pointer, so d must not be freed while a scope is
// still due to restore it.
void forgetdbdomslots(const dbdom* d) {
  for (dbdom** slot : {&slots.current, &slots.main, &slots.second, &slots.login, &slots.home}) {
    if (*slot == d) *slot = nullptr;
  }
  if (threadCurrent == d) threadCurrent = nullptr;
}

}  // namespace tallro
