// Program hooks: the only way the library learns which program it runs in.
//
// Each program fills one ProgramHooks table at start-up (installProgramHooks);
// tests fill their own. A member left empty keeps the library's plain default,
// which is the body of the web agent unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tallro {

struct dbdom;  // database domain record

struct ProgramHooks {
  std::function<int()> threadsEnabled;             // worker threads in use
  std::function<void(dbdom*)> startWriteFlush;     // hand a flush to the writer thread
  std::function<void(dbdom*)> waitForThreadsIdle;  // before a new user list goes in
  std::function<int()> getDebugLevel;              // gates debuglog
  std::function<void()> onDomainsFileInvalid;      // no valid domains table at all
  std::function<void(const std::string& sender, const std::string& address,
                     const std::string& subject, const std::string& body)>
      sendMailDirect;                        // "RFC821" delivery
  std::function<void()> FileDescriptorTake;  // before a descriptor is opened
  std::function<void()> FileDescriptorFree;  // after a close or a failed open
  std::function<int()> deleteNoticePref;
  std::function<int()> mailNoticePref;
  std::function<int()> notifySelfByMail;
  std::function<int()> clock24Hour;
  std::function<std::string()> getSiteDefaultPrivacy;  // what "Default" stands for
  std::function<int()> getQueryCacheSlots;
  std::function<int()> getRemoteTimeout;  // seconds
  std::function<int()> dayBeforeMonth;
  std::function<int()> debugTrace;
  std::function<int()> clockShiftTest;
  std::function<void(dbdom*)> onSessionRestamp;  // a reply 218 gave a new stamp
  std::function<int()> getServerSendsMail;
  std::function<void(int)> setServerSendsMail;  // the argument is ignored
  std::function<std::string()> getWeekendDays;  // two weekday numbers, or empty
  std::function<int()> ownerNotAttending;
  std::function<std::string()> getMultiUserNames;  // ";"-separated
  std::function<int()> isMultiUserView;
  std::function<int()> classFallbackFlag;
  std::function<std::string()> defaultClassName;
  std::function<void(const std::string&)> showRemoteMessage;
  std::function<std::string()> getMailerCmd;
  std::function<std::string()> getMailerOpts;
  std::function<std::string()> getMailerDelimiter;
  std::function<int()> emptyReadNoPause;  // framed reader: no pause on empty reads
  // A stored change left copies of items marked for that database: the
  // server's router has something to carry there.
  std::function<void(const std::string& database)> onCopiesPending;
  // A folder sync failed after a week text or a commit record was renamed
  // into place: whether the disk holds the change is not known, and no later
  // sync can tell. The weeks at stake are still dirty in the database's
  // cache. The program must not answer the change: the library's default
  // stops the process (status 1), the server stops with its own status.
  std::function<void(dbdom*)> onCommitUnsynced;
  // A folder sync failed after replaceFileText renamed a new text to `path`:
  // a power cut may take the rename back or not, and no later sync can tell.
  // The program must not answer the change: the library's default stops the
  // process (status 1), the server stops as for onCommitUnsynced.
  std::function<void(const std::string& path)> onFileUnsynced;
  // A line the operator must find even when the log cannot be written (a
  // flush that starts or stops failing): the library's default logs it, the
  // server also writes it to the standard error it was started with.
  std::function<void(const std::string& line)> tellOperator;
};

// The library's plain defaults (the web agent's constant bodies, debug level 0,
// server-sends-mail flag kept in the library).
ProgramHooks libraryDefaultHooks();

// Installs a program's table; empty members take the library default.
void installProgramHooks(ProgramHooks hooks);

// The hooks as the library calls them.
int threadsEnabled();
void startWriteFlush(dbdom* domain);
void waitForThreadsIdle(dbdom* domain);
int getDebugLevel();
void onDomainsFileInvalid();
void sendMailDirect(const std::string& sender, const std::string& address,
                    const std::string& subject, const std::string& body);
void FileDescriptorTake();
void FileDescriptorFree();
int deleteNoticePref();
int mailNoticePref();
int notifySelfByMail();
int clock24Hour();
std::string getSiteDefaultPrivacy();
int getQueryCacheSlots();
int getRemoteTimeout();
int dayBeforeMonth();
int debugTrace();
int clockShiftTest();
void onSessionRestamp(dbdom* domain);
int getServerSendsMail();
void setServerSendsMail(int ignored);
std::string getWeekendDays();
int ownerNotAttending();
std::string getMultiUserNames();
int isMultiUserView();
int classFallbackFlag();
std::string defaultClassName();
void showRemoteMessage(const std::string& text);
std::string getMailerCmd();
std::string getMailerOpts();
std::string getMailerDelimiter();
int emptyReadNoPause();
void onCopiesPending(const std::string& database);
void onCommitUnsynced(dbdom* domain);
void onFileUnsynced(const std::string& path);
void tellOperator(const std::string& line);

}  // namespace tallro
