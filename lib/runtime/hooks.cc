/*
 * Holds one process-wide table of callbacks and forwards each hook function to the member of the
 * same name. The table starts with the library defaults; installProgramHooks fills a program's
 * empty members from a fresh set of defaults and puts the result in place, so a call does not meet
 * an empty member. Forwarders look the table up on each call and so follow the one installed last.
 * A new hook needs a member in ProgramHooks, a line in the list macro, a default and a forwarder;
 * without the line, an empty member would throw std::bad_function_call when called.
 */
#include "runtime/hooks.h"

#include <memory>

#include "runtime/logging.h"

// Every member of ProgramHooks, for the code that treats them all alike.
#define TALLRO_FOR_EACH_HOOK(X) \
  X(threadsEnabled)             \
  X(startWriteFlush)            \
  X(waitForThreadsIdle)         \
  X(getDebugLevel)              \
  X(onDomainsFileInvalid)       \
  X(sendMailDirect)             \
  X(FileDescriptorTake)         \
  X(FileDescriptorFree)         \
  X(deleteNoticePref)           \
  X(mailNoticePref)             \
  X(notifySelfByMail)           \
  X(clock24Hour)                \
  X(getSiteDefaultPrivacy)      \
  X(getQueryCacheSlots)         \
  X(getRemoteTimeout)           \
  X(dayBeforeMonth)             \
  X(debugTrace)                 \
  X(clockShiftTest)             \
  X(onSessionRestamp)           \
  X(getServerSendsMail)         \
  X(setServerSendsMail)         \
  X(getWeekendDays)             \
  X(ownerNotAttending)          \
  X(getMultiUserNames)          \
  X(isMultiUserView)            \
  X(classFallbackFlag)          \
  X(defaultClassName)           \
  X(showRemoteMessage)          \
  X(getMailerCmd)               \
  X(getMailerOpts)              \
  X(getMailerDelimiter)         \
  X(emptyReadNoPause)           \
  X(onCopiesPending)            \
  X(onCommitUnsynced)           \
  X(onFileUnsynced)             \
  X(tellOperator)

namespace tallro {
namespace {

// The static is built on the first call, so hooks work before any install, even from another
// file's static initialiser.
ProgramHooks& table() {
  static ProgramHooks hooks = libraryDefaultHooks();
  return hooks;
}

}  // namespace

ProgramHooks libraryDefaultHooks() {
  ProgramHooks h;
  auto zero = [] { return 0; };
  auto empty = [] { return std::string(); };
  auto nothing = [] {};
  auto nothingFor = [](dbdom*) {};
  h.threadsEnabled = zero;
  h.startWriteFlush = nothingFor;
  h.waitForThreadsIdle = nothingFor;
  h.getDebugLevel = zero;
  h.onDomainsFileInvalid = nothing;
  // Drops the message without a word, so a program that must deliver mail has to fill this member.
  h.sendMailDirect = [](const std::string&, const std::string&, const std::string&,
                        const std::string&) {};
  // No count is kept by default. A program that limits its descriptors fills Take and Free
  // together, since readStampedFile calls them as a pair whether or not its open succeeds.
  h.FileDescriptorTake = nothing;
  h.FileDescriptorFree = nothing;
  h.deleteNoticePref = zero;
  h.mailNoticePref = zero;
  h.notifySelfByMail = zero;
  h.clock24Hour = zero;
  h.getSiteDefaultPrivacy = [] { return std::string("Private"); };
  h.getQueryCacheSlots = [] { return 8; };
  h.getRemoteTimeout = [] { return 7; };
  h.dayBeforeMonth = zero;
  h.debugTrace = zero;
  h.clockShiftTest = zero;
  h.onSessionRestamp = nothingFor;
  // The flag belongs to the table: a table installed afresh starts without it.
  auto sendsMail = std::make_shared<int>(0);
  // Getter and setter share one int, which lives as long as either closure does. A program that
  // replaces one should replace both, or the default left over works on a flag the other does not
  // see.
  h.getServerSendsMail = [sendsMail] { return *sendsMail; };
  // Stores 1 whatever the argument, so setServerSendsMail(0) also turns the flag on.
  h.setServerSendsMail = [sendsMail](int) { *sendsMail = 1; };
  h.getWeekendDays = empty;
  h.ownerNotAttending = zero;
  h.getMultiUserNames = empty;
  h.isMultiUserView = zero;
  h.classFallbackFlag = zero;
  h.defaultClassName = empty;
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  h.showRemoteMessage = [](const std::string& text) { logprintf("%s", text.c_str()); };
  h.getMailerCmd = empty;
  h.getMailerOpts = empty;
  h.getMailerDelimiter = [] { return std::string(" "); };
  h.emptyReadNoPause = [] { return 1; };
  h.onCopiesPending = [](const std::string&) {};
  h.onCommitUnsynced = [](dbdom*) {
    logfatal("a folder sync failed after a week was put in place: what the disk holds is "
             "not known, nothing more is written or answered");
  };
  h.onFileUnsynced = [](const std::string& path) {
    logfatal("a folder sync failed after %s was put in place: what the disk holds is not "
             "known, nothing more is written or answered",
             path.c_str());
  };
  h.tellOperator = [](const std::string& line) { logmsg("%s", line.c_str()); };
  return h;
}

// The table comes by value, so filling it leaves the caller's copy as it was. The replacement
// takes no lock and destroys the old callbacks, so it belongs before other threads call hooks, and
// not inside a running hook.
void installProgramHooks(ProgramHooks h) {
  const ProgramHooks d = libraryDefaultHooks();
// An empty std::function tests false, so a member the program set is kept, even one that does
// nothing.
#define TALLRO_FILL_HOOK(name) \
  if (!h.name) h.name = d.name;
  TALLRO_FOR_EACH_HOOK(TALLRO_FILL_HOOK)
#undef TALLRO_FILL_HOOK
  table() = std::move(h);
}

int threadsEnabled() { return table().threadsEnabled(); }
void startWriteFlush(dbdom* domain) { table().startWriteFlush(domain); }
void waitForThreadsIdle(dbdom* domain) { table().waitForThreadsIdle(domain); }
int getDebugLevel() { return table().getDebugLevel(); }
void onDomainsFileInvalid() { table().onDomainsFileInvalid(); }
void sendMailDirect(const std::string& sender, const std::string& address,
                    const std::string& subject, const std::string& body) {
  table().sendMailDirect(sender, address, subject, body);
}
void FileDescriptorTake() { table().FileDescriptorTake(); }
// A hook may change errno here: readStampedFile saves it before this call and puts it back after.
void FileDescriptorFree() { table().FileDescriptorFree(); }
int deleteNoticePref() { return table().deleteNoticePref(); }
int mailNoticePref() { return table().mailNoticePref(); }
int notifySelfByMail() { return table().notifySelfByMail(); }
int clock24Hour() { return table().clock24Hour(); }
std::string getSiteDefaultPrivacy() { return table().getSiteDefaultPrivacy(); }
int getQueryCacheSlots() { return table().getQueryCacheSlots(); }
int getRemoteTimeout() { return table().getRemoteTimeout(); }
int dayBeforeMonth() { return table().dayBeforeMonth(); }
int debugTrace() { return table().debugTrace(); }
int clockShiftTest() { return table().clockShiftTest(); }
void onSessionRestamp(dbdom* domain) { table().onSessionRestamp(domain); }
int getServerSendsMail() { return table().getServerSendsMail(); }
void setServerSendsMail(int ignored) { table().setServerSendsMail(ignored); }
std::string getWeekendDays() { return table().getWeekendDays(); }
int ownerNotAttending() { return table().ownerNotAttending(); }
std::string getMultiUserNames() { return table().getMultiUserNames(); }
int isMultiUserView() { return table().isMultiUserView(); }
int classFallbackFlag() { return table().classFallbackFlag(); }
std::string defaultClassName() { return table().defaultClassName(); }
void showRemoteMessage(const std::string& text) { table().showRemoteMessage(text); }
std::string getMailerCmd() { return table().getMailerCmd(); }
std::string getMailerOpts() { return table().getMailerOpts(); }
std::string getMailerDelimiter() { return table().getMailerDelimiter(); }
int emptyReadNoPause() { return table().emptyReadNoPause(); }
void onCopiesPending(const std::string& database) { table().onCopiesPending(database); }
// With the default this does not return, since logfatal ends the process; an installed hook that
// returns lets the caller go on.
void onCommitUnsynced(dbdom* domain) { table().onCommitUnsynced(domain); }
void onFileUnsynced(const std::string& path) { table().onFileUnsynced(path); }
void tellOperator(const std::string& line) { table().tellOperator(line); }

}  // namespace tallro
