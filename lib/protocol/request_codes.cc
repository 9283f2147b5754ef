/*
 * Looks up the statistics name of a request code in a constant table kept in code order, where
 * slot i belongs to code FIRST_REQ + i.
 */
#include "protocol/request_codes.h"

#include <array>

namespace tallro::wire {

namespace {

// The enum fixes the length: 136 - 100 + 1 = 37 slots. The two empty strings hold the places of
// 117 and 118, so that 119 still finds its name at index 19.
constexpr std::array<const char*, LAST_REQ - FIRST_REQ + 1> kNames = {
    "GETCONN_REQ",
    "GETEVNT_REQ",
    "DBCHANGE_REQ",
    "DBCHEVENT_REQ",
    "GETUSERS_REQ",
    "GETGROUPS_REQ",
    "GETDAT_REQ",
    "GETDEL_REQ",
    "GETMAIL_REQ",
    "PUTDAT_REQ",
    "PUTDEL_REQ",
    "PUTMAIL_REQ",
    "GETPOP_REQ",
    "PUTPOP_REQ",
    "GETDFALRM_REQ",
    "PUTDFALRM_REQ",
    "NEWPOP_REQ",
    "",
    "",
    "GETROLO_REQ",
    "CHROLO_REQ",
    "GETDOMAIN_REQ",
    "GETUNF_REQ",
    "ADDUSER_REQ",
    "CHECKREM_REQ",
    "GETHOT_REQ",
    "READARR_REQ",
    "WRITEARR_REQ",
    "PUTPASSWD_REQ",
    "PUTUNF_REQ",
    "CHKRUSERS_REQ",
    "SENDMAIL_REQ",
    "MVDIR_REQ",
    "MKDIR_REQ",
    "GETWDAY_REQ",
    "FIND_REQ",
    "GETBUSY_REQ",
};

}  // namespace

const char* RequestName(int code) {
  if (code < FIRST_REQ || code > LAST_REQ) return "UNKNOWN_REQ";
  return kNames[static_cast<std::size_t>(code - FIRST_REQ)];
}

}  // namespace tallro::wire
