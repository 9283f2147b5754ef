/*
 * Tests the per-request counters, which are shared by the whole process, and the flags each
 * connection slot keeps for the lists its client holds. The counter tests bump counts by request
 * code, then read them back through the row or the dumped log text. The flag tests work first on
 * slots of their own, then on accepted connections, where clearing one list has to reach each slot
 * in use. The last test joins both halves: a request is answered out of band, which must raise the
 * code's count and set the slot's flags.
 */
#include "server/request_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "server/server_options.h"
#include "server/test/connection_fixture.h"
#include "store/database_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::LogCapture;

constexpr std::uint16_t GETUSERS_REQ_CODE = 104;

// Resets before and after each test, because the counters outlive the fixture and would otherwise
// carry over into whichever test runs next.
class RequestStatsTest : public ::testing::Test {
 protected:
  RequestStatsTest() { resetAll(); }
  ~RequestStatsTest() override { resetAll(); }
  // The oobacks count from process start; tests start them from 0 here.
  static void resetAll() {
    // This alone is not enough: it zeroes hits, retries and real time but leaves oobacks, so the
    // loop below clears those row by row. The loop stays within the table, since a code outside it
    // yields a null row.
    initRequestStats();
    for (int code = STATS_FIRST_CODE; code < STATS_FIRST_CODE + STATS_ROWS; ++code) {
      const_cast<RequestStats*>(requestStats(code))->oobacks = 0;
    }
  }
};

TEST_F(RequestStatsTest, NamesOfTheCodes) {
  struct Case {
    int code;
    const char* name;
  };
  // Covers the edges of the name table: 136 is the last code with a name, and 137 gets the
  // fallback. 117 and 118 lie inside the table with empty names, which is not the same as unknown.
  const Case cases[] = {{100, "GETCONN_REQ"},
                        {101, "GETEVNT_REQ"},
                        {116, "NEWPOP_REQ"},
                        {117, ""},
                        {118, ""},
                        {119, "GETROLO_REQ"},
                        {136, "GETBUSY_REQ"},
                        {137, "UNKNOWN_REQ"},
                        {140, "UNKNOWN_REQ"},
                        {99, "UNKNOWN_REQ"},
                        {-1, "UNKNOWN_REQ"},
                        {217, "UNKNOWN_REQ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(requestName(c.code), c.name);
  }
}

TEST_F(RequestStatsTest, CountersKeepTheirRowsAndIgnoreOtherCodes) {
  struct Case {
    int code;
    bool counted;
  };
  // 100 and 145 are the first and last rows, 99 and 146 their neighbours just outside. Counting
  // reaches further than naming: 140 has a row but no name.
  const Case cases[] = {{100, true}, {145, true}, {99, false}, {146, false}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The counting calls are made for codes without a row too; they must do nothing there.
    countHit(c.code);
    countRetry(c.code);
    countOobAck(c.code);
    addRealTime(c.code, 7);
    const RequestStats* row = requestStats(c.code);
    if (!c.counted) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->hits, 1u);
    EXPECT_EQ(row->retries, 1u);
    EXPECT_EQ(row->oobacks, 1u);
    EXPECT_EQ(row->realTime, 7u);
  }
}

TEST_F(RequestStatsTest, DumpListsTheCodesWithHits) {
  countHit(101);
  countHit(101);
  // Real time is printed as a total: 3 for the two hits, not a mean.
  addRealTime(101, 3);
  countOobAck(101);
  // A hit is enough to be listed, so 117 prints with nothing before the colon and 140 prints under
  // the fallback name.
  countHit(117);
  countHit(140);
  countOobAck(104);  // no hits: not listed
  LogCapture log;
  dumpRequestStats();
  EXPECT_EQ(log.text(),
            "statistics on client requests\n"
            "  GETEVNT_REQ:hits: 2\tretries: 0\toobacks: 1\treal time: 3\n"
            "  :hits: 1\tretries: 0\toobacks: 0\treal time: 0\n"
            "  UNKNOWN_REQ:hits: 1\tretries: 0\toobacks: 0\treal time: 0\n");
}

TEST_F(RequestStatsTest, ResetAfterADumpKeepsTheOobAcks) {
  countHit(104);
  countOobAck(104);
  addRealTime(104, 2);
  countRetry(104);
  initRequestStats();
  const RequestStats* row = requestStats(104);
  EXPECT_EQ(row->hits, 0u);
  EXPECT_EQ(row->retries, 0u);
  EXPECT_EQ(row->realTime, 0u);
  EXPECT_EQ(row->oobacks, 1u);
  LogCapture log;
  // The surviving out-of-band count does not list the code, as its hits are back at 0; only the
  // heading is left.
  dumpRequestStats();
  EXPECT_EQ(log.text(), "statistics on client requests\n");
}

TEST(CacheFlagTest, OobReplyMarksTheListsItCarried) {
  struct Case {
    std::uint8_t minor;
    std::uint8_t dat;
  };
  // The peer's minor version decides the dat flag alone: 4 and below set it, 5 and 6 leave it at
  // 0.
  const Case cases[] = {{4, 1}, {5, 0}, {6, 0}, {0, 1}};
  for (const Case& c : cases) {
    // Without the cast the trace would print the byte as a character.
    SCOPED_TRACE(static_cast<int>(c.minor));
    ConnSlot slot;
    NetBuf buf;
    buf.peerMinor = c.minor;
    markOobSent(&slot, &buf);
    EXPECT_EQ(slot.usersFlag, 1);
    EXPECT_EQ(slot.groupsFlag, 1);
    EXPECT_EQ(slot.mailFlag, 1);
    EXPECT_EQ(slot.deleteFlag, 1);
    EXPECT_EQ(slot.datFlag, c.dat);
    EXPECT_EQ(slot.domainsFlag, 0);
    EXPECT_EQ(cacheFlagValid(&slot, CACHE_DAT), c.dat);
  }
}

TEST(CacheFlagTest, SetAndAskByBit) {
  struct Case {
    int bit;
    // A pointer to member lets one loop check that each bit reaches its own field.
    std::uint8_t ConnSlot::*field;
  };
  const Case cases[] = {
      {CACHE_USERS, &ConnSlot::usersFlag}, {CACHE_GROUPS, &ConnSlot::groupsFlag},
      {CACHE_DAT, &ConnSlot::datFlag},     {CACHE_DELETE, &ConnSlot::deleteFlag},
      {CACHE_MAIL, &ConnSlot::mailFlag},   {CACHE_DOMAINS, &ConnSlot::domainsFlag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    ConnSlot slot;
    EXPECT_EQ(cacheFlagValid(&slot, c.bit), 0);
    setCacheFlag(&slot, c.bit);
    EXPECT_EQ(slot.*c.field, 1);
    EXPECT_EQ(cacheFlagValid(&slot, c.bit), 1);
    // With the expected field already known to be 1, a sum of 1 shows that no other flag was
    // touched.
    int set = slot.usersFlag + slot.groupsFlag + slot.datFlag + slot.deleteFlag + slot.mailFlag +
              slot.domainsFlag;
    EXPECT_EQ(set, 1);
  }
  ConnSlot slot;
  // Bits are matched as whole values, not as a mask: 3 is 1 and 2 together, yet it sets neither
  // flag. Asking about such a value answers 1. The slot is shared by the rounds, so a stray flag
  // would show up in the sum.
  for (int bit : {0, 3, 64, -1}) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(cacheFlagValid(&slot, bit), 1);  // names no list
    setCacheFlag(&slot, bit);
    EXPECT_EQ(slot.usersFlag + slot.groupsFlag + slot.datFlag + slot.deleteFlag + slot.mailFlag +
                  slot.domainsFlag,
              0);
  }
}

using CacheFlagTableTest = ConnectionTest;

TEST_F(CacheFlagTableTest, ClearingAListReachesEveryConnection) {
  struct Case {
    int bit;
    std::uint8_t users, groups, dat, del, mail, domains;  // flags left set
  };
  // Clearing the users list also drops groups, dat, delete and mail and spares only domains; every
  // other list clears just its own flag. 7 combines several bits, matches no list and clears
  // nothing.
  const Case cases[] = {
      {CACHE_USERS, 0, 0, 0, 0, 0, 1}, {CACHE_GROUPS, 1, 0, 1, 1, 1, 1},
      {CACHE_DAT, 1, 1, 0, 1, 1, 1},   {CACHE_DELETE, 1, 1, 1, 0, 1, 1},
      {CACHE_MAIL, 1, 1, 1, 1, 0, 1},  {CACHE_DOMAINS, 1, 1, 1, 1, 1, 0},
      {7, 1, 1, 1, 1, 1, 1},
  };
  // Two connections, so that clearing only the first slot would fail.
  acceptedClient();
  acceptedClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    for (int i = 0; i < slotsInUse(); ++i) {
      ConnSlot* slot = connectionSlot(i);
      // The slots are reused by every case, so the flags the previous case cleared are set again
      // first.
      for (int bit : {1, 2, 4, 8, 16, 32}) setCacheFlag(slot, bit);
    }
    clearCacheFlags(c.bit);
    for (int i = 0; i < slotsInUse(); ++i) {
      const ConnSlot* slot = connectionSlot(i);
      EXPECT_EQ(slot->usersFlag, c.users);
      EXPECT_EQ(slot->groupsFlag, c.groups);
      EXPECT_EQ(slot->datFlag, c.dat);
      EXPECT_EQ(slot->deleteFlag, c.del);
      EXPECT_EQ(slot->mailFlag, c.mail);
      EXPECT_EQ(slot->domainsFlag, c.domains);
    }
  }
}

// Answers every request with the out-of-band reply, as the dispatcher does for a stale stamp.
int oobHandler(dbdom* db, NetBuf* buf, int fd) {
  ConnSlot* slot = findConnection(fd);
  const int result = sendOobInfo(db, buf, fd, 7, GETUSERS_REQ_CODE, slot);
  // The lists are marked only once the reply went out; after a failed send the flags stay as they
  // were.
  if (result == 0) markOobSent(slot, buf);
  return result;
}

void setDebugLevel(dbdom* db, const char* level) {
  // Goes through the option table's own setter; if no row has the name, the level silently stays
  // as it was.
  for (OptionEntry& row : serverOptions()) {
    if (std::string(row.name) == "debuglevel") row.setter(db, level);
  }
}

TEST_F(CacheFlagTableTest, StaleStampGetsTheOutOfBandReplyAndMarksTheLists) {
  struct Case {
    const char* debugLevel;
    bool logged;  // the log line is written from log level 2 (debug level 3) on
  };
  const Case cases[] = {{"2", false}, {"3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debugLevel);
    resetServerOptionsForTesting();
    setDebugLevel(db_, c.debugLevel);
    setserverdb(db_, 4242);
    // This fixture does not zero the counters, so the test compares against the count before the
    // request.
    const std::uint32_t before = requestStats(GETUSERS_REQ_CODE)->oobacks;
    setRequestHandler(&oobHandler);
    const int fd = acceptedClient();
    ConnSlot* slot = newestSlot();
    slot->proven = 1;
    LogCapture log;
    sendBytes(fd, requestMessage(GETUSERS_REQ_CODE));
    getInput(db_);
    const Bytes head = readBytes(fd, 2 * MSG_HEADER_SIZE);
    // Stops here on a short read, since the next check indexes into these bytes.
    ASSERT_EQ(head.size(), 2 * MSG_HEADER_SIZE);
    // Two bytes, high one first: 0 and 218 make 218.
    EXPECT_EQ(head[12] << 8 | head[13], 218);
    EXPECT_EQ(requestStats(GETUSERS_REQ_CODE)->oobacks, before + 1);
    EXPECT_EQ(slot->usersFlag, 1);
    EXPECT_EQ(slot->mailFlag, 1);
    EXPECT_EQ(slot->domainsFlag, 0);
    // Searches for the line instead of comparing the whole text, so other log output does not
    // matter.
    EXPECT_EQ(
        log.text().find(": sending oob info for GETUSERS_REQ to 127.0.0.1\n") != std::string::npos,
        c.logged);
  }
  // The options are global; the last case's debug level must not reach later tests.
  resetServerOptionsForTesting();
}

}  // namespace
}  // namespace tallro::server::testing
