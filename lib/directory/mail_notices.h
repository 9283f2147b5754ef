// Mail notices: when a meeting (an item of type 1) is scheduled, changed or
// deleted, its invitees who have not answered it and who asked for mail (the
// notify.mail set, notification_sets.h) get a notice through the site's mailer
// (the getMailerCmd, getMailerOpts and getMailerDelimiter hooks). Subject and
// body come from the templates (mail_templates.h), else from built-in English
// texts.
//
// The message handed to the mailer on its standard input:
//   "To: <addresses joined by the delimiter>\n" (one line per 1900 characters
//   or so, each break at a delimiter), "Subject: <subject>\n\n", "<body>\n\n".
// The mailer's arguments: "-f<sender address>" (only in the calendar server,
// for an acting user with an address), the option words, then each address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/mail_templates.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

// sendMailNoticesFrom with sender -1.
int sendMailNotices(Event* oldItem, Event* item, int kind, std::int32_t user, int delegate,
                    int includeSelf);
// Sends the notices of one change of `item` by the acting `user` (ids of the
// main database). `oldItem` (may be null) is the version before the change;
// kind MAIL_NEW_OR_CHANGED becomes MAIL_CHANGED when the times moved, else
// MAIL_NEW for the invitees the old version of each part did not have (all of
// them without an old version). With `delegate` and a main database on a
// server of protocol 1.3 or later, the whole request goes to that server,
// `sender` included. Otherwise each part of the item is mailed in its own
// database (the main one for a part without a known name); with
// `includeSelf` the acting user is mailed even when he has answered. The
// sender address is the acting user's: the caller vouches for him. 0, or -1
// when a delegated request or a notice failed.
int sendMailNoticesFrom(Event* oldItem, Event* item, int kind, std::int32_t user, int delegate,
                        int includeSelf, std::int32_t sender);

// Composes one notice of kind 1-3 for the recipients (ids of `d`) and hands it
// to the mailer, in `d`. A recipient without an address is skipped; one whose
// address mailAddressAcceptable refuses is logged and skipped. 0 when handed
// over or when there is nothing to send; -1 when there is no mailer command or
// the message could not be written or the mailer not started (logged).
int deliverMail(dbdom* d, const std::string& senderAddress, std::int32_t user, const Event* item,
                const UserSet* recipients, int kind, const std::string& title, std::int32_t start);

// 1 when the command names direct delivery ("RFC821", only with threads on).
int isRFC821Mailer(const std::string& command);

// The built-in subject and body of kinds 1-3 (empty for any other kind); the
// body names the start in local time.
std::string builtInMailSubject(int kind);
std::string builtInMailBody(int kind, const std::string& title, std::int32_t start);

// The message text as the mailer reads it (see above). The subject must
// already be one line (headerSafe).
std::string mailMessageText(const std::vector<std::string>& addresses, std::string_view delimiter,
                            std::string_view subject, std::string_view body);

}  // namespace tallro
