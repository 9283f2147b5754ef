// The fields of the dialog pages: In Box, Browse, Proxy, Go To, Find,
// Security, Password and the message page. Each field carries the query key
// that fills it; numbers are -1 when not given unless said otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "directory/domain_user_sets.h"
#include "webagent/core/form_date_time.h"
#include "webagent/core/markup.h"

namespace tallro::webagent {

// The message kind of the first-login message.
inline constexpr std::int16_t MESSAGE_KIND_FIRST_LOGIN = 5;

struct DialogForm {
  std::optional<std::string> databaseFilter;          // dbf; "All" after decoding
  std::optional<std::string> groupFilter;             // gpf; "All" after decoding
  std::optional<std::string> chosenUser;              // pbu, replaced by slu after an add
  std::optional<std::string> listUser;                // slu
  std::uint8_t doFind = 0;                            // the Find page's find button was "fd:dofind"
  std::int32_t findType = 1;                          // fty
  std::uint8_t searchTitle = 1;                       // fdb: 1 "Title", else 0
  std::optional<std::string> searchText;              // fds
  FormDate from;                                      // fsm, fsd, fsy
  FormDate to;                                        // fem, fed, fey
  std::optional<std::string> securityDatabaseFilter;  // sdf; "All" after decoding
  std::optional<std::string> securityGroupFilter;     // sgf
  std::uint8_t permissionTypeShown = 0;               // spt: 1 readers, 2 schedulers, 3 agents
  std::unique_ptr<DomainUserSet> readersAdded;        // sra and the list moves
  std::unique_ptr<DomainUserSet> schedulersAdded;     // ssa
  std::unique_ptr<DomainUserSet> agentsAdded;         // saa
  std::unique_ptr<DomainUserSet> readersRemoved;      // srs
  std::unique_ptr<DomainUserSet> schedulersRemoved;   // sss
  std::unique_ptr<DomainUserSet> agentsRemoved;       // sas
  std::uint8_t overbooking = 0;                       // sob
  FormClock workStart;                                // ssh, ssm, ssP
  FormClock workEnd;                                  // seh, sem, seP
  std::optional<Markup> message;                      // text of the message page
  std::int16_t messageKind = -1;                      // MESSAGE_KIND_FIRST_LOGIN; -1 none
  std::int16_t lastAction = -1;                 // code of the last dialog action (7-11); -1 none
  std::uint8_t passwordStep = 0;                // psw
  std::optional<bool> firstPassword;            // no stored password: no step 0; unset: unread
  std::optional<std::string> oldPassword;       // opw
  std::optional<std::string> newPassword;       // npw
  std::optional<std::string> repeatedPassword;  // vpw
};

// A form with every field unset and empty user lists (named after the current
// database).
std::unique_ptr<DialogForm> newDialogForm();
void freeDialogForm(std::unique_ptr<DialogForm> form);

}  // namespace tallro::webagent
