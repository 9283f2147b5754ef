// The vocabulary of the web calendar's queries: page keys choose the page,
// action keys name a form button, field keys carry values. Every page writes
// its whole state back under these keys, and the query decoder reads them.
//
// A field or action key matches on the first three characters of a name, a
// page key on the first two: "fsl.x" is the field key fsl, "Aev:C" the action
// Aev, "cdx" the page cd, and the page keys jmp and CNL are known as "jm" and
// "CN". A two-letter field key (un, hn, ...) thus matches only itself.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tallro::webagent {

// Page kinds, the codes of the page keys.
enum PageType : std::int32_t {
  PAGE_DAILY = 0,
  PAGE_WEEKLY = 1,
  PAGE_MONTHLY = 2,
  PAGE_IN_BOX = 3,
  PAGE_BROWSE = 4,
  PAGE_PROXY = 5,
  PAGE_GO_TO = 6,
  PAGE_FIND = 7,
  PAGE_SECURITY = 8,
  PAGE_PASSWORD = 9,
  PAGE_MESSAGE = 10,  // error and message page
  PAGE_HELP = 11,
  PAGE_COPYRIGHT = 12,   // no session set-up
  PAGE_FRAME_ONLY = 13,  // no session set-up, no body
  PAGE_EDIT_TITLE = 14,
  PAGE_EDIT_PARTICIPANTS = 15,
  PAGE_EDIT_NOTES = 16,
  PAGE_EDIT_RECURRING = 17,
  PAGE_EDIT_PERMISSION = 18,
  PAGE_EDIT_MESSAGE = 19,
  PAGE_TAB_JUMP = 20,  // never a page kind
  PAGE_CANCEL = 21,    // never a page kind
};

// Action codes, in the order of the action key table.
enum ActionCode : std::int32_t {
  AK_Aev = 0,   // add item
  AK_Dev = 1,   // delete item
  AK_Mev = 2,   // modify item
  AK_Cev = 3,   // close the editor
  AK_Apu = 4,   // add popup note
  AK_Dpu = 5,   // delete popup note
  AK_Mpu = 6,   // change popup note
  AK_Msp = 7,   // store permissions
  AK_Csp = 8,   // no effect
  AK_Cp1 = 9,   // verify the old password
  AK_Cp2 = 10,  // new password
  AK_Cp3 = 11,  // repeat and store the password
  AK_apt = 12,  // no effect
};

// Field key codes: the index of the key in FIELD_KEYS.
enum FieldKey : std::int32_t {
  FK_un,
  FK_pun,
  FK_bun,
  FK_hn,
  FK_dn,
  FK_ds,
  FK_Es,
  FK_pw,
  FK_epw,
  FK_ix,
  FK_pp,
  FK_amd,
  FK_HLP,
  FK_NLP,
  FK_mrd,
  FK_mrc,
  FK_mrb,
  FK_rpt,
  FK_cbn,
  FK_dow,
  FK_lan,
  FK_log,
  FK_bnv,
  FK_rdb,
  FK_tdb,
  FK_tzs,
  FK_ets,
  FK_SFG,
  FK_CFG,
  FK_FLG,
  FK_etl,
  FK_stm,
  FK_std,
  FK_sty,
  FK_etm,
  FK_etd,
  FK_ety,
  FK_shr,
  FK_smn,
  FK_sap,
  FK_ehr,
  FK_emn,
  FK_eap,
  FK_dmn,
  FK_ddy,
  FK_dyr,
  FK_dof,
  FK_rsp,
  FK_pri,
  FK_isc,
  FK_hsc,
  FK_dbn,
  FK_add,
  FK_au,
  FK_hau,
  FK_sub,
  FK_su,
  FK_hsu,
  FK_iuf,
  FK_dbf,
  FK_gpf,
  FK_avf,
  FK_ssl,
  FK_smt,
  FK_fft,
  FK_cft,
  FK_dfg,
  FK_hfg,
  FK_sp,
  FK_cnp,
  FK_atl,
  FK_abd,
  FK_pfn,
  FK_hpf,
  FK_nfn,
  FK_rsm,
  FK_rsd,
  FK_rsy,
  FK_rem,
  FK_red,
  FK_rey,
  FK_riv,
  FK_rdy,
  FK_rfm,
  FK_rnf,
  FK_rrw,
  FK_rpf,
  FK_adf,
  FK_agf,
  FK_apf,
  FK_atg,
  FK_acd,
  FK_acs,
  FK_aPr,
  FK_aPw,
  FK_apr,
  FK_apw,
  FK_ara,
  FK_awa,
  FK_ars,
  FK_aws,
  FK_mod,
  FK_qst,
  FK_ibt,
  FK_pbu,
  FK_slu,
  FK_mon,
  FK_day,
  FK_yer,
  FK_fty,
  FK_fdm,
  FK_fdt,
  FK_fdr,
  FK_fdb,
  FK_fds,
  FK_fsl,
  FK_hix,
  FK_hds,
  FK_fsm,
  FK_fsd,
  FK_fsy,
  FK_fem,
  FK_fed,
  FK_fey,
  FK_sdf,
  FK_sgf,
  FK_spt,
  FK_srA,
  FK_ssA,
  FK_saA,
  FK_srS,
  FK_ssS,
  FK_saS,
  FK_sra,
  FK_ssa,
  FK_saa,
  FK_srs,
  FK_sss,
  FK_sas,
  FK_sob,
  FK_ssh,
  FK_ssm,
  FK_ssP,
  FK_seh,
  FK_sem,
  FK_seP,
  FK_psw,
  FK_opw,
  FK_npw,
  FK_vpw,
  FK_ifp,
  FK_nid,
  FK_nln,
  FK_ofd,
};

inline constexpr int PAGE_KEY_COUNT = 22;
inline constexpr int ACTION_KEY_COUNT = 13;
inline constexpr int FIELD_KEY_COUNT = 154;

// What the lookups return for a name that is no key of their table.
inline constexpr std::int32_t PAGE_KEY_NOT_FOUND = 23;
inline constexpr std::int32_t ACTION_KEY_NOT_FOUND = 14;
inline constexpr std::int32_t FIELD_KEY_NOT_FOUND = 155;

// The keys as pages write them, indexed by code.
extern const std::array<std::string_view, PAGE_KEY_COUNT> PAGE_KEYS;
extern const std::array<std::string_view, ACTION_KEY_COUNT> ACTION_KEYS;
extern const std::array<std::string_view, FIELD_KEY_COUNT> FIELD_KEYS;

// Builds the three tables when they do not exist yet; the lookups call it.
void buildKeyTables();

// The bucket of a text: the sum over its characters of (position + 5) times
// the character taken as a signed byte, as a non-negative remainder.
std::uint32_t keyHash(std::string_view text, std::uint32_t buckets);

// The code of the key that the name matches (see the top of this file), else
// the not-found code of the table.
std::int32_t pageKeyCode(std::string_view name);
std::int32_t fieldKeyCode(std::string_view name);
std::int32_t actionKeyCode(std::string_view name);

}  // namespace tallro::webagent
