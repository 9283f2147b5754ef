// Session set-up: connects a decoded request to its database and calendar
// server, settles the login, proxy and browsed users, checks the password or
// the session token and the inactivity limit, and sets the per-request
// environment. It runs for every request but the copyright page and the bare
// page frame; nothing of a request is kept for the next one except in the
// database records (connections, users, refresh times).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallro::webagent {

struct DecodedRequest;
struct WebSession;

// Seconds after which a database's users and settings are read again.
inline constexpr std::int32_t SESSION_REFRESH_SECONDS = 300;

// 0, or the code of the refusal (see session_refusal.h), the request then
// being answered with the error page:
// - no page kind: 40;
// - no un: 20 without a name; no hn: 10 without a name;
// - a server name (hn, rdb, tdb) that the site does not list: 10 with that
//   name, before any connection;
// - the database's server cannot be reached: 10 with the database's name;
// - the users cannot be had from the server: 71 with the server failure text;
// - an unknown login user: 71 as for a wrong password or a session that no
//   longer holds (refuseUnknownLogin);
// - the password, token or inactivity refusals of authenticateSession;
// - a pun naming a user for whom the login user is not an agent, or a bun
//   naming a user whose calendar the login user may not read: 71 saying so.
//   Another database's calendar shown with neither is that of the user of
//   the login name there (the login user's number names someone else),
//   checked as a bun, or as a pun when it is the login database too.
int setupSession(DecodedRequest& request);
// The last steps of setupSession, for a session whose users are settled: the
// shown date (the date text's, else the Go To fields' with today for what
// they lack), normalized, so that the pages reckon only with a date of the
// calendar; then the per-request environment from the session's keys.
void setShownDate(WebSession& session);
void setRequestEnvironment(const WebSession& session);

// 20 (no name) without un, 10 (no name) without hn, else 0.
int checkSessionKeys(const WebSession& session);
// A database name without a trailing "$$" (*hadSuffix then true).
std::string stripDollarSuffix(std::string_view name, bool* hadSuffix);
// With hn naming a known database: tdb's database (its name without "$$"
// found by host) becomes the main one, and the login one too unless the name
// had "$$", and is connected and its users read; without tdb hn's database
// becomes both. 0, or 10 with tdb's name when its server cannot be reached.
int selectSecondDatabase(WebSession& session);
// The user whose calendar the request shows: the browsed user (bun) unless a
// proxy user other than the login user is in force, else the proxy user
// (pun), else the login user; -1 when none is known. Names may be qualified.
std::int32_t effectiveUserIndex(const WebSession& session);

}  // namespace tallro::webagent
