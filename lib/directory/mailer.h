// The mail transfer agent run: the mailer program is started without a shell,
// its arguments a list, the message on its standard input. The caller does not
// wait for it; finished runs are reaped by reapMailers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallro {

// 1 when an address may go to the mailer as an argument of its own and into a
// "To:" line: not empty, not starting with '-' (it would read as an option),
// and holding no blank, no control character and not the address delimiter.
int mailAddressAcceptable(std::string_view address, std::string_view delimiter);
// The value with every CR and LF turned into a blank, so it stays one header line.
std::string headerSafe(std::string_view value);
// The words of a text separated by blanks and tabs.
std::vector<std::string> mailerWords(std::string_view text);

// Starts `program` (used as the path it is; no search, no shell) with `args`
// after its name, standard input reading from `inputFd` at its present offset,
// no other descriptor above 2 left open, no signal blocked. With `realUser` the
// program starts under the real user id as its effective one. Does not wait.
// The process id, or -errno when it could not be started.
int startMailer(const std::string& program, const std::vector<std::string>& args, int inputFd,
                int realUser);
// Reaps the started runs that have finished; with `wait`, waits until all
// have. The number of runs still going.
int reapMailers(int wait);

}  // namespace tallro
