/*
 * Works out who gets mail about a meeting and hands the notices to the site's mailer, database by
 * database. sendMailNoticesFrom either forwards the whole request to a server or settles the kind
 * and collects the recipients of each part; deliverMail then picks the texts, checks the addresses
 * and mails directly, prints the command or starts the mailer. User ids count within one database,
 * so names and addresses are looked up inside a CurrentDomainScope. A part that fails turns the
 * result to -1 but does not keep the later parts from being mailed.
 */
#include "directory/mail_notices.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "directory/mailer.h"
#include "directory/notification_sets.h"
#include "directory/session_identity.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/system_time.h"
#include "runtime/temp_names.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_compare.h"
#include "store/name_tables.h"
#include "store/peer_features.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

// Addresses are written on "To:" lines of at most about this many characters.
constexpr std::size_t kToLineLength = 1900;

// The database a part of an item belongs to: the one it names when that is
// known here, else the main one.
dbdom* partDomain(const Event* part) {
  if (!part->database.empty())
    if (dbdom* d = finddbdom(part->database)) return d;
  return maindbdom();
}

// The old version's record for the database of `part`: the record of the same
// database name, else (for the item's first record) the old first record.
const Event* oldCopyFor(const Event* oldItem, const Event* item, const Event* part) {
  if (oldItem == nullptr) return nullptr;
  if (!part->database.empty()) {
    for (const Event* o = oldItem; o != nullptr; o = o->nextCopy.get())
      if (o->database == part->database) return o;
  }
  // Null for a later part without a match makes the caller treat all invitees of that part as new.
  return part == item ? oldItem : nullptr;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text.append(separator);
    text += word;
  }
  return text;
}

// Writes the message to a new private file, removed again at once: the
// descriptor, set back to the start, keeps the text for the mailer. The
// descriptor, or -errno.
int messageDescriptor(const std::string& message) {
  std::string name;
  const int fd = RTmpnam(&name);
  if (fd < 0) return fd;
  const bool written = writeAll(fd, message) == 0 && sys().lseek(fd, 0, SEEK_SET) == 0;
  // Saved before the unlink and the close, which may change errno. EIO covers a failure that left
  // errno at 0, so that the result is negative and cannot pass for a descriptor.
  const int err = errno;
  RUnlink(name);
  if (!written) {
    RCloseFd(fd);
    return -(err != 0 ? err : EIO);
  }
  return fd;
}

}  // namespace

int sendMailNotices(Event* oldItem, Event* item, int kind, std::int32_t user, int delegate,
                    int includeSelf) {
  return sendMailNoticesFrom(oldItem, item, kind, user, delegate, includeSelf, -1);
}

int sendMailNoticesFrom(Event* oldItem, Event* item, int kind, std::int32_t user, int delegate,
                        int includeSelf, std::int32_t sender) {
  if (item == nullptr || item->type != ITEM_EVENT) return 0;
  dbdom* main = maindbdom();
  if (main == nullptr) return -1;
  // Unless the main database is a server database, the caller's value gives way to the login user,
  // and that is what a delegated request carries.
  if (!isserverdb(main)) sender = GetLoginUser();
  if (isRemoteDom(main) && delegate && hasProtocol13(main))
    return RemSendMail(main, oldItem, item, kind, user, includeSelf, sender) < 0 ? -1 : 0;

  CurrentDomainScope mainScope(main);
  // Read while the main database is current, because `user` is an id of that database and the loop
  // below switches to the database of each part.
  const std::string senderAddress = user >= 0 ? UserMailAddress(user) : std::string();
  int decided = kind;
  bool onlyNewInvitees = false;
  if (kind == MAIL_NEW_OR_CHANGED) {
    const TimeRange before = oldItem ? TimeRange{oldItem->start, oldItem->end} : TimeRange{};
    const TimeRange after{item->start, item->end};
    if (oldItem == nullptr) {
      decided = MAIL_NEW;
    } else if (TimeRangesDiffer(&before, &after)) {
      decided = MAIL_CHANGED;
    } else {
      decided = MAIL_NEW;
      // The times are the same, so only added invitees matter. With old invitees {2,5} and new
      // ones {2,5,7}, user 7 alone is considered and gets the MAIL_NEW texts; had the times moved,
      // all three would be considered for MAIL_CHANGED.
      onlyNewInvitees = true;
    }
  }

  int result = 0;
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    dbdom* d = partDomain(part);
    CurrentDomainScope scope(d);
    const Event* old = onlyNewInvitees ? oldCopyFor(oldItem, item, part) : nullptr;
    UserSet recipients;
    for (int u = 0; u < nbits(&part->invitees); ++u) {
      if (!testbit(&part->invitees, u)) continue;
      if (old != nullptr && testbit(&old->invitees, u)) continue;
      // An invitee who has answered is dropped, unless he is the acting user and includeSelf is
      // set. Even then the next test applies: he must have asked for mail.
      if (!evnoreply(part, u) && !(u == user && includeSelf)) continue;
      if (!WantsMailNotice(u)) continue;
      setbit(&recipients, u);
    }
    if (countbits(&recipients) == 0) continue;
    // The whole item is passed, not the part, so that a template can name the people of all its
    // parts. The recipients are ids of `d`.
    if (deliverMail(d, senderAddress, user, item, &recipients, decided, item->title,
                    item->start.seconds) < 0)
      result = -1;
  }
  return result;
}

int deliverMail(dbdom* d, const std::string& senderAddress, std::int32_t user, const Event* item,
                const UserSet* recipients, int kind, const std::string& title, std::int32_t start) {
  const std::string command = getMailerCmd();
  if (command.empty()) {
    logwarning("deliverMail: cannot get mailer command string");
    return -1;
  }
  const bool direct = isRFC821Mailer(command);
  // Both stay empty for direct delivery, which sends one message per address and has no command
  // line to fill.
  std::string options;
  std::string delimiter;
  if (!direct) {
    options = getMailerOpts();
    delimiter = getMailerDelimiter();
    // An empty delimiter would run the addresses together and let mailMessageText cut a line in
    // the middle of one.
    if (delimiter.empty()) delimiter = " ";
  }
  std::optional<std::string> subject;
  std::optional<std::string> body;
  mailTemplateText(item, kind, &subject, &body, user);
  CurrentDomainScope scope(d);
  if (kind < MAIL_NEW || kind > MAIL_DELETED) return 0;
  // Each text falls back by itself, so a template subject can go with the built-in body. A
  // template that expands to an empty text still counts as given and is kept.
  if (!subject) subject = builtInMailSubject(kind);
  if (!body) body = builtInMailBody(kind, title, start);
  // A template can put a line break into the subject with %n. Left in, it would end the Subject
  // line early and turn the rest into further header text.
  const std::string header = headerSafe(*subject);

  std::vector<std::string> addresses;
  for (int u = 0; recipients != nullptr && u < nbits(recipients); ++u) {
    if (!testbit(recipients, u)) continue;
    std::string address = UserMailAddress(u);
    if (address.empty()) continue;
    if (!mailAddressAcceptable(address, delimiter)) {
      logwarning("deliverMail: refused mail address \"%s\" of %s", address.c_str(),
                 usernamebyid(u));
      continue;
    }
    addresses.push_back(std::move(address));
  }
  if (addresses.empty()) return 0;

  if (direct) {
    for (const std::string& address : addresses)
      sendMailDirect(senderAddress, address, header, *body);
    return 0;
  }

  std::vector<std::string> args;
  if (mainisserverdb() && user >= 0 && !senderAddress.empty()) {
    if (mailAddressAcceptable(senderAddress, delimiter)) {
      args.push_back("-f" + senderAddress);
    } else {
      // A refused sender address costs only the -f argument; the notice is still sent.
      logwarning("deliverMail: refused sender address \"%s\"", senderAddress.c_str());
    }
  }
  for (std::string& word : mailerWords(options)) args.push_back(std::move(word));
  args.insert(args.end(), addresses.begin(), addresses.end());
  const std::string message = mailMessageText(addresses, delimiter, header, *body);

  // With tracing on, the command line is printed, no mailer is started and the call reports
  // success. Direct delivery has returned before this point, so tracing does not hold it back.
  if (debugTrace()) {
    outprintf("%s %s\n", command.c_str(), joined(args, " ").c_str());
    outflush();
    return 0;
  }
  const int fd = messageDescriptor(message);
  if (fd < 0) {
    logwarning("deliverMail: cannot write the message file: %s", errnotext(-fd).c_str());
    return -1;
  }
  const int pid = startMailer(command, args, fd, !isRemoteDom(d));
  // Closed whether or not the mailer started, since messageDescriptor leaves the open descriptor
  // to this function.
  RCloseFd(fd);
  if (pid < 0) {
    logwarning("deliverMail: cannot start %s: %s", command.c_str(), errnotext(-pid).c_str());
    return -1;
  }
  return 0;
}

int isRFC821Mailer(const std::string& command) {
  return threadsEnabled() && command == "RFC821" ? 1 : 0;
}

std::string builtInMailSubject(int kind) {
  switch (kind) {
    case MAIL_NEW:
      return "Meeting scheduled";
    case MAIL_CHANGED:
      return "Meeting change";
    case MAIL_DELETED:
      return "Meeting deleted";
    default:
      return "";
  }
}

std::string builtInMailBody(int kind, const std::string& title, std::int32_t start) {
  std::string body;
  switch (kind) {
    case MAIL_NEW:
      body = "The following event has been scheduled to begin at ";
      break;
    case MAIL_CHANGED:
      body = "The following event has been changed to begin at ";
      break;
    case MAIL_DELETED:
      body = "The following event has been deleted (originally scheduled for\n";
      break;
    default:
      return "";
  }
  struct tm broken = {};
  BreakDownTime(&start, &broken, 1);
  char text[64];
  const int hour = broken.tm_hour;
  if (clock24Hour()) {
    std::snprintf(text, sizeof text, "%02d:%02d, ", hour, broken.tm_min);
  } else if (hour < 12) {
    std::snprintf(text, sizeof text, "%02d:%02d am, ", hour, broken.tm_min);
  } else {
    // Hour 14 is written as 02 and hour 12 stays 12, so half past noon reads "12:30 pm".
    std::snprintf(text, sizeof text, "%02d:%02d pm, ", hour > 12 ? hour - 12 : hour, broken.tm_min);
  }
  body += text;
  const std::size_t n = std::strftime(text, sizeof text, "%B %d, %Y", &broken);
  // strftime returns 0 when the text does not fit and leaves the buffer undefined; appending by
  // count then adds nothing.
  body.append(text, n);
  // Closes the bracket that the deletion text opened before the time.
  if (kind == MAIL_DELETED) body += ")";
  body += ":\n\n\t";
  body += title;
  return body;
}

std::string mailMessageText(const std::vector<std::string>& addresses, std::string_view delimiter,
                            std::string_view subject, std::string_view body) {
  const std::string list = joined(addresses, delimiter);
  std::string message;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t cut = std::string_view::npos;
    // The search starts at offset 1899, so a line ends at the first delimiter from there on and
    // may pass 1900 characters by the tail of an address. Without such a delimiter the rest stays
    // on one line.
    if (rest.size() > kToLineLength) cut = rest.find(delimiter, kToLineLength - 1);
    message.append("To: ").append(rest.substr(0, cut)).append("\n");
    if (cut == std::string_view::npos) break;
    // The delimiter at the break is dropped, so the next line starts with an address. A list of
    // 3000 characters with a one-character delimiter found at offset 1910 gives lines of 1910 and
    // 1089 characters.
    rest.remove_prefix(cut + delimiter.size());
  }
  // The empty line after the subject separates the headers from the body; without it the mailer
  // would read the body as headers.
  message.append("Subject: ").append(subject).append("\n\n");
  message.append(body).append("\n\n");
  return message;
}

}  // namespace tallro
