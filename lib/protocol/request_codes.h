// The request codes of the native protocol and their statistics names.
//
// Requests are 100-136; the reply to request c has code c + 100. Busy (217),
// new session stamp (218) and error (400) answer any request (their constants
// are in client_exchange.h).
#pragma once

#include <cstdint>

namespace tallro::wire {

enum REQUEST_CODE : std::uint16_t {
  GETCONN_REQ = 100,
  GETEVNT_REQ = 101,
  DBCHANGE_REQ = 102,
  DBCHEVENT_REQ = 103,
  GETUSERS_REQ = 104,
  GETGROUPS_REQ = 105,
  GETDAT_REQ = 106,
  GETDEL_REQ = 107,
  GETMAIL_REQ = 108,
  PUTDAT_REQ = 109,
  PUTDEL_REQ = 110,
  PUTMAIL_REQ = 111,
  GETPOP_REQ = 112,
  PUTPOP_REQ = 113,
  GETDFALRM_REQ = 114,
  PUTDFALRM_REQ = 115,
  NEWPOP_REQ = 116,
  // 117 and 118 are unused: no name, refused by the parser.
  GETROLO_REQ = 119,
  CHROLO_REQ = 120,
  GETDOMAIN_REQ = 121,
  GETUNF_REQ = 122,
  ADDUSER_REQ = 123,
  CHECKREM_REQ = 124,
  GETHOT_REQ = 125,
  READARR_REQ = 126,
  WRITEARR_REQ = 127,
  PUTPASSWD_REQ = 128,
  PUTUNF_REQ = 129,
  CHKRUSERS_REQ = 130,
  SENDMAIL_REQ = 131,
  MVDIR_REQ = 132,
  MKDIR_REQ = 133,
  GETWDAY_REQ = 134,
  FIND_REQ = 135,
  GETBUSY_REQ = 136,
};

inline constexpr int FIRST_REQ = GETCONN_REQ;
inline constexpr int LAST_REQ = GETBUSY_REQ;
// The reply code of a request: code + 100.
inline constexpr int REPLY_OFFSET = 100;
constexpr int ReplyCode(int request) { return request + REPLY_OFFSET; }

// The statistics name of a request code ("GETCONN_REQ" ...); "" for 117 and
// 118; "UNKNOWN_REQ" outside 100-136.
const char* RequestName(int code);

}  // namespace tallro::wire
