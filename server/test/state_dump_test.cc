/*
 * Checks the exact text that dumpState and dumpHosts write to the log. Each test puts connection
 * slots, request counters or a dbdom into a known state, captures the log, triggers the dump and
 * searches or compares the captured text. The fixture fixes the time zone and the clock so that
 * printed times come out the same on every machine.
 */
#include "server/state_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/clock.h"
#include "server/request_stats.h"
#include "server/test/connection_fixture.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::FakeClock;
using tallro::testing::LogCapture;

constexpr std::int64_t kNow = 1700049600;  // Wed Nov 15 12:00:00 2023 UTC

class StateDumpTest : public ConnectionTest {
 protected:
  // The request counters outlive a fixture object, so they are cleared on both sides of a test:
  // hits counted here must not show up in another test's numbers.
  StateDumpTest() { initRequestStats(); }
  ~StateDumpTest() override { initRequestStats(); }

  tallro::testing::ScopedTz tz_{"UTC"};
  FakeClock clock_{kNow};
};

TEST_F(StateDumpTest, TheDumpListsTimesStatisticsAndEachConnectionThenStartsTheStatisticsAgain) {
  acceptedClient();
  ConnSlot* withAddress = newestSlot();
  // The clock steps give each event its own time: first accept at 12:00:00, second at 12:01:00,
  // the marked I/O and the dump at 12:01:30.
  clock_.advance(60);
  acceptedClient();
  ConnSlot* without = newestSlot();
  withAddress->lastRequest = 101;
  withAddress->requestCount = 3;
  withAddress->writePending = 1;
  // With no address, the slot's line in the dump ends after numRequests, without the addr part.
  setPeerAddress(without, nullptr);
  clock_.advance(30);
  markIoTime(without);
  countHit(101);

  LogCapture log;
  dumpState();
  const std::string fd1 = std::to_string(withAddress->fd);
  const std::string fd2 = std::to_string(without->fd);
  EXPECT_EQ(log.text(),
            "\ndumping state info at Wed Nov 15 12:01:30 2023...\n\n"
            "max active sock number:  " +
                std::to_string(maxClientFd()) +
                "\n"
                "last connect time:\tWed Nov 15 12:01:00 2023\n"
                "last I/O time:\t\tWed Nov 15 12:01:30 2023\n"
                "\n"
                "statistics on client requests\n"
                "  GETEVNT_REQ:hits: 1\tretries: 0\toobacks: 0\treal time: 0\n"
                "for fd " +
                fd1 +
                ", lastReq was 101, numRequests: 3, addr: 127.0.0.1\n"
                "\tlast connect: Wed Nov 15 12:00:00 2023\n"
                "\tlast read: Wed Nov 15 12:00:00 2023\n"
                "\twritePending: True\n"
                "for fd " +
                fd2 +
                ", lastReq was 0, numRequests: 0\n"
                "\tlast connect: Wed Nov 15 12:01:00 2023\n"
                "\tlast read: Wed Nov 15 12:01:30 2023\n"
                "\twritePending: False\n");
  // The dump above printed one hit, so the zero here shows that the counters are cleared only
  // after they are printed.
  EXPECT_EQ(requestStats(101)->hits, 0u);
  withAddress->writePending = 0;
}

TEST_F(StateDumpTest, SelectFailingTooOftenDumpsTheStateBeforeClosingEverything) {
  acceptedClient();
  ConnSlot* broken = newestSlot();
  // The descriptor goes away behind the table's back: every select fails alike.
  LogCapture log;  // its file is open before the number is freed
  // Kept in a local because the slot no longer holds the number once the connection is closed.
  const int gone = broken->fd;
  ::close(gone);
  for (int turn = 0; turn <= SELECT_FAILURE_LIMIT && openConnectionCount() > 0; ++turn)
    getInput(db_);
  const std::string text = log.text();
  const std::size_t failed = text.find("select() failed too many times");
  ASSERT_NE(failed, std::string::npos) << text;
  // Searching from the failure message onwards proves the order. The descriptor still being listed
  // shows that the dump ran before the table was emptied.
  EXPECT_NE(text.find("dumping state info at ", failed), std::string::npos) << text;
  EXPECT_NE(text.find("for fd " + std::to_string(gone) + ", ", failed), std::string::npos) << text;
  EXPECT_EQ(openConnectionCount(), 0);
}

TEST_F(StateDumpTest, HostsAreListedWithTheirConnection) {
  dbdom* head = dbdomlist();
  ASSERT_NE(head, nullptr);
  dbdom* far = newdbdom("");
  setdbdomhost(far, "elsewhere:2");
  LogCapture log;
  dumpHosts();
  EXPECT_NE(log.text().find("host: elsewhere:2 - NULL\n"), std::string::npos) << log.text();
  // The socket is printed in hexadecimal: 26 is 1 * 16 + 10, hence 1a.
  far->socket = 26;
  LogCapture again;
  dumpHosts();
  EXPECT_NE(again.text().find("host: elsewhere:2 - 1a\n"), std::string::npos) << again.text();
  // No descriptor 26 was opened here, so the field goes back to -1 before the dbdom is freed.
  far->socket = -1;
  freedbdom(far);
}

}  // namespace
}  // namespace tallro::server::testing
