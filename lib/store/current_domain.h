// The current-domain context: five process-wide slots naming the records the
// library works on. Names in records and on the wire are resolved in the
// current record.
//
// Switching the current record for the span of an operation is done with a
// CurrentDomainScope, which puts the previous record back on every path out.
#pragma once

namespace tallro {

struct dbdom;

// The current record (the calling thread's own when threads are on).
dbdom* curdbdom();
dbdom* maindbdom();
dbdom* seconddbdom();
dbdom* logindbdom();
dbdom* homedbdom();

// current, main and second := d.
void selectdbdom(dbdom* d);
// current, main, second and login := d.
void selectlogindbdom(dbdom* d);
// All five slots := d.
void initdbdoms(dbdom* d);

// Makes a record current until the end of the scope. A null record leaves the
// current one in place; the previous record comes back in every case.
class CurrentDomainScope {
 public:
  explicit CurrentDomainScope(dbdom* d);
  ~CurrentDomainScope();
  CurrentDomainScope(const CurrentDomainScope&) = delete;
  CurrentDomainScope& operator=(const CurrentDomainScope&) = delete;

 private:
  dbdom* previous_;
};

// Per-thread start with threads on: the thread's current record starts as the
// global one. Nothing to do with threads off.
void initdbdomkeys();
void initthreaddbdom();
// A 30720-byte scratch area: the calling thread's own with threads on, else one
// process-wide area made on first use.
char* threadscratchbuf();

// Lets path resolution ask which case holds (the main record is the served
// database or a web agent record, the current one is a standalone copy or the
// served database, or neither). newdbdom installs it.
void installDomainPathMode();

// Empties every slot that names `d` (a record about to be freed).
void forgetdbdomslots(const dbdom* d);

}  // namespace tallro
