// The daily, weekly and monthly pages of webtalyd as a browser gets them:
// webtalyd and tallrod run as programs on a fixture week and are asked
// through framed queries. The pages are checked in their essential lines:
// the title and bars, the day cells with their meeting lines, a private item
// masked for a user who may not read it, an item across midnight, overlapping
// items side by side, the month bar's links, the German date order, and how
// a week fetch that the server refuses or renews is handled.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/calendar_dates.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "tests/webagent_site.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/page_links.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

using tallro::testing::count;
using tallro::testing::hrefsOf;
using tallro::testing::queryOf;
using tallro::testing::unescapeHtml;

// The fixture week: Monday 2 March 2026 to Sunday 8 March; the pages show
// Wednesday 4 March.
constexpr const char* kShown = "ds=3x2x126";
constexpr const char* kSecret = "Secret interview";
constexpr const char* kServerFailure =
    "<hr>\n<h3>The calendar server could not answer this request. Please try again.</h3>\n";

// An item of alice's with alice and bob invited.
std::unique_ptr<Event> item(const std::string& title, int type, std::int32_t start,
                            std::int32_t end) {
  std::unique_ptr<Event> e = meeting(title, start);
  e->type = static_cast<std::uint16_t>(type);
  e->end = {end, 0, 0};
  return e;
}

// The text from the first `from` on up to (without) the first `to` after it;
// empty when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(to, start + from.size());
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// The meeting lines of the day cells of a weekly page, cell by cell (the
// Saturday/Sunday cell as two), without the blank padding lines and with the
// links cut down to their editor key and item date.
std::vector<std::vector<std::string>> weekCells(const std::string& page) {
  std::vector<std::vector<std::string>> cells;
  const std::string grid = between(page, "<tr valign=\"top\" bgcolor=\"#EEEEEE\">", "</table>");
  std::size_t at = 0;
  while ((at = grid.find("<td>\n", at)) != std::string::npos) {
    at += 5;
    const std::size_t end = grid.find("</td>\n", at);
    std::string cell = grid.substr(at, end - at);
    for (const std::string& half : {cell.substr(0, cell.find("<hr>\n")),
                                    cell.find("<hr>\n") == std::string::npos
                                        ? std::string("-")
                                        : cell.substr(cell.find("<hr>\n") + 5)}) {
      if (half == "-") continue;
      std::vector<std::string> lines;
      std::size_t from = 0;
      for (std::size_t nl; (nl = half.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = half.substr(from, nl - from);
        if (line == "                &nbsp;<br>") continue;
        if (line.rfind("<a href=\"", 0) == 0) {
          const std::string query = queryOf(hrefsOf(line).front());
          const std::size_t es = query.find("&Es=");
          line = query.substr(0, query.find('=')) + " " +
                 query.substr(es + 4, query.find('&', es + 1) - es - 4) +
                 line.substr(line.find("\">") + 2);
        }
        lines.push_back(line);
      }
      cells.push_back(lines);
    }
    at = end;
  }
  return cells;
}

// A man in the middle between webtalyd and its tallrod: it listens where the
// agent looks for its own server, passes every message on whole, and lets a
// test change or cut the agent's requests on their way.
class ServerRelay {
 public:
  enum class Verdict { kPass, kCut };
  // Sees each request of the agent before it goes on; may change its bytes.
  using Rule = std::function<Verdict(std::vector<std::uint8_t>* request)>;

  ServerRelay() = default;
  ~ServerRelay() {
    stopping_ = true;
    if (listener_.joinable()) listener_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Link& link : links_) {
      ::shutdown(link.agent, SHUT_RDWR);
      ::shutdown(link.server, SHUT_RDWR);
    }
    for (Link& link : links_) {
      link.up.join();
      link.down.join();
      ::close(link.agent);
      ::close(link.server);
    }
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  ServerRelay(const ServerRelay&) = delete;
  ServerRelay& operator=(const ServerRelay&) = delete;

  // Listens at 3751 + a free offset and relays to the server's port.
  bool start(int serverPort) {
    serverPort_ = serverPort;
    listenFd_ = tallro::testing::listenOnFreeOffset(wire::BASE_PORT, &offset_);
    if (listenFd_ < 0) return false;
    listener_ = std::thread([this] { listen(); });
    return true;
  }
  int offset() const { return offset_; }

  void setRule(Rule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rule_ = std::move(rule);
  }
  // The request codes of the agent and the reply codes of the server, in the
  // order they passed.
  std::vector<int> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<int> replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    replies_.clear();
  }

 private:
  struct Link {
    int agent;
    int server;
    std::thread up;
    std::thread down;
  };

  void listen() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int agent = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (agent < 0) continue;
      const int server = connectLoopback(serverPort_);
      if (server < 0) {
        ::close(agent);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      Link& link = links_.emplace_back(Link{agent, server, {}, {}});
      link.up = std::thread([this, agent, server] { pump(agent, server, true); });
      link.down = std::thread([this, agent, server] { pump(server, agent, false); });
    }
  }

  // Passes whole messages from one side to the other until either side goes.
  void pump(int from, int to, bool fromAgent) {
    timeval limit{10, 0};
    ::setsockopt(from, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (!stopping_) {
      pollfd p{from, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      std::vector<std::uint8_t> message = ready > 0 ? readMessage(from) : std::vector<std::uint8_t>{};
      Verdict verdict = message.empty() ? Verdict::kCut : Verdict::kPass;
      if (!message.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        (fromAgent ? requests_ : replies_).push_back(replyCode(message));
        if (fromAgent && rule_) verdict = rule_(&message);
      }
      if (verdict == Verdict::kCut || !sendAll(to, message)) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
    }
  }

  int serverPort_ = 0;
  int listenFd_ = -1;
  int offset_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  std::mutex mutex_;
  std::vector<Link> links_;
  Rule rule_;
  std::vector<int> requests_;
  std::vector<int> replies_;
};

std::uint32_t wordAt(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint32_t>(m[at]) << 24 | static_cast<std::uint32_t>(m[at + 1]) << 16 |
         static_cast<std::uint32_t>(m[at + 2]) << 8 | m[at + 3];
}

// Changes the session stamp that a week fetch (request 101) carries in its
// third sub-message, so that the server answers with its new stamp (218).
bool changeFetchStamp(std::vector<std::uint8_t>* request) {
  std::vector<std::uint8_t>& m = *request;
  std::size_t at = MSG_HEADER_SIZE;
  for (int sub = 0; sub < 2; ++sub) {
    if (at + MSG_HEADER_SIZE > m.size()) return false;
    at += wordAt(m, at + 4);
  }
  constexpr std::size_t kValue = MSG_HEADER_SIZE + 4;  // after the INT32 item's tag
  if (at + kValue + 4 > m.size() || (m[at] << 8 | m[at + 1]) != SUB_INT32) return false;
  m[at + kValue] ^= 0x40;
  return true;
}

class WebagentViewsTest : public ThreeUserSiteTest {
 protected:
  // The fixture week in alice's calendar; bob and carol may read it.
  void storeWeek() {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    std::unique_ptr<Event> permissions = evnew();
    permissions->owner = 0;
    setbit(&permissions->readers, 1);
    setbit(&permissions->readers, 2);
    ASSERT_EQ(wire::RemWriteDatPerms(client.db(), permissions.get()), 0) << tree_.serverLog();
    ItemList added;
    added.append(item("Standup & <review>", ITEM_EVENT, march(2, 9, 0), march(2, 9, 30)));
    added.append(item("Budget", ITEM_EVENT, march(3, 10, 0), march(3, 11, 0)));
    added.append(item("Hiring", ITEM_EVENT, march(3, 10, 30), march(3, 11, 30)));
    added.append(item("Night shift", ITEM_EVENT, march(4, 22, 30), march(5, 1, 45)));
    // Only alice may read this one; bob is not invited.
    std::unique_ptr<Event> secret = item(kSecret, ITEM_EVENT, march(5, 14, 0), march(5, 15, 0));
    secret->invitees = UserSet{};
    setbit(&secret->invitees, 0);
    setbit(&secret->readers, 0);
    setbit(&secret->changers, 0);
    added.append(std::move(secret));
    added.append(item("Sunday brunch", ITEM_EVENT, march(8, 11, 0), march(8, 12, 0)));
    std::unique_ptr<Event> task = item("File the report", ITEM_TODO, march(4, 8, 0), march(4, 8, 30));
    task->priority = -1;
    added.append(std::move(task));
    added.append(item("Call the bank", ITEM_REMINDER, march(4, 12, 0), march(4, 12, 15)));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
  }

  // A calendar page of the fixture week (`key` cd, cw or cm) as markup, and
  // as a browser reads it (character references decoded: the page writes
  // every digit of its text as one).
  std::string markup(const std::string& key, const std::string& login,
                     const std::string& extra = "") {
    return page(key + "=&" + kShown + "&hn=" + host() + "&" + login + extra);
  }
  std::string view(const std::string& key, const std::string& login, const std::string& extra = "") {
    return unescapeHtml(markup(key, login, extra));
  }
};

TEST_F(WebagentViewsTest, TheWeekShowsItsDaysAndItems) {
  start();
  storeWeek();
  const std::string page = view("cw", "un=alice&pw=alicepw");
  // Title bar of the week and the dashboard's title.
  EXPECT_NE(page.find("<h4><a name=\"events\">Schedule for the week of March 2, 2026</a></h4>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<h3>Alice Adams<br>Wednesday<br>March 4, 2026</h3>"), std::string::npos);
  EXPECT_NE(page.find("<h4><a name=\"todos\">Tasks for March 4, 2026</a></h4>"), std::string::npos);
  EXPECT_NE(page.find("<h4><a name=\"memos\">Reminders for March 4, 2026</a></h4>"),
            std::string::npos);
  // The day headers, each a link to that day in the weekly view.
  for (const char* label : {"Mon, Mar 2", "Tue, Mar 3", "Wed, Mar 4", "Thu, Mar 5", "Fri, Mar 6",
                            "Sat, Mar 7", " / Sun, Mar 8"})
    EXPECT_NE(page.find(std::string("<b><font size=-1>") + label + "</font></b></a>"),
              std::string::npos)
        << label;
  const std::vector<std::vector<std::string>> cells = weekCells(page);
  ASSERT_EQ(cells.size(), 7u) << page;
  const std::vector<std::vector<std::string>> expected = {
      {"ed 1x2x126<b><font size=-1>09:00am-09:30am Standup & <review>           "
       "</font></b></a><br>"},
      // Overlapping meetings side by side in their day, each with its own time.
      {"ed 2x2x126<b><font size=-1>10:00am-11:00am Budget                       </font></b></a><br>",
       "ed 2x2x126<b><font size=-1>10:30am-11:30am Hiring                       </font></b></a><br>"},
      // Across midnight: up to midnight on the first day, from it on the next.
      {"ed 3x2x126<b><font size=-1>10:30pm-12:00am Night shift                  </font></b></a><br>"},
      {"ed 4x2x126<b><font size=-1>12:00am-01:45am Night shift                  </font></b></a><br>",
       "ed 4x2x126<b><font size=-1>02:00pm-03:00pm Secret interview             </font></b></a><br>"},
      {},
      {},
      {"ed 7x2x126<b><font size=-1>11:00am-12:00pm Sunday brunch                </font></b></a><br>"},
  };
  EXPECT_EQ(cells, expected);
  // The title is text on the page, never markup.
  EXPECT_NE(markup("cw", "un=alice&pw=alicepw").find(" Standup &#38; &#60;review&#62; "),
            std::string::npos);
  // Every cell has its ten lines (four for each weekend half), padded.
  EXPECT_EQ(count(page, "                &nbsp;<br>\n"), 5u * 10 + 2 * 4 - 7);
  // The shown day's task and reminder in their sections.
  EXPECT_NE(between(page, "<a name=\"todos\">", "<a name=\"memos\">").find("File the report"),
            std::string::npos);
  EXPECT_NE(between(page, "<a name=\"memos\">", "<a name=\"bottom\">").find("Call the bank"),
            std::string::npos);
}

// The item lines of a page section (the rows of a day table, the lines of a
// month cell), as written.
std::vector<std::string> linesWith(const std::string& text, const std::string& piece) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = text.substr(from, nl - from);
    if (line.find(piece) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(WebagentViewsTest, ThePrivateItemIsMaskedForAReaderOfTheCalendar) {
  start();
  storeWeek();
  struct Case {
    const char* key;
    std::string line;  // the private item's line or row
  } const cases[] = {
      {"cw", "&nbsp;<font size=-1>02:00pm-03:00pm (private)                    </font></a><br>"},
      {"cm", "&nbsp;<font size=-1> (private)      </font></a><br>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string page = view(c.key, "un=bob&pw=bobpw", "&bun=alice");
    ASSERT_NE(page.find("<a name=\"events\">"), std::string::npos) << page;
    // Nowhere on the page: not in a line, a link or a bar.
    EXPECT_EQ(page.find(kSecret), std::string::npos);
    EXPECT_EQ(page.find("Secret"), std::string::npos);
    EXPECT_EQ(linesWith(page, "(private)"), std::vector<std::string>{c.line}) << page;
    // The items bob may read keep their links.
    EXPECT_NE(page.find("Night shift"), std::string::npos);
  }
  // The day table of Thursday: no link, no originator, unlinked attribute images.
  const std::string day =
      unescapeHtml(page("cd=&ds=4x2x126&hn=" + host() + "&un=bob&pw=bobpw&bun=alice"));
  EXPECT_EQ(day.find("Secret"), std::string::npos);
  const std::vector<std::string> rows = linesWith(day, "(private)");
  ASSERT_EQ(rows.size(), 1u) << day;
  EXPECT_EQ(rows[0], "(private)" + std::string(91, ' ') + "</font></a></td>");
  const std::string row = between(day, "<td><font size=-1>02:00pm", "</tr>");
  EXPECT_EQ(row.find("<a href"), std::string::npos) << row;
  EXPECT_NE(row.find("<td><font size=-1><br></font></td>\n"), std::string::npos) << row;
  // Alice herself reads it.
  const std::string own = view("cw", "un=alice&pw=alicepw");
  EXPECT_EQ(linesWith(own, "(private)"), std::vector<std::string>{});
  EXPECT_NE(own.find(kSecret), std::string::npos);
}

TEST_F(WebagentViewsTest, TheDayAndTheMonth) {
  start();
  storeWeek();
  const std::string day = view("cd", "un=alice&pw=alicepw");
  EXPECT_NE(day.find("<h4><a name=\"events\">Schedule for March 4, 2026</a></h4>"),
            std::string::npos)
      << day;
  // The meetings of Wednesday: the night shift up to midnight.
  const std::string meetings = between(day, "<a name=\"events\">", "<a name=\"todos\">");
  EXPECT_EQ(count(meetings, "<tr align=\"left\""), 1u) << meetings;
  EXPECT_NE(meetings.find("Night shift"), std::string::npos);
  EXPECT_EQ(meetings.find("Budget"), std::string::npos);
  // The task with its box and priority, the reminder.
  const std::string tasks = between(day, "<a name=\"todos\">", "<a name=\"memos\">");
  EXPECT_NE(tasks.find("/ckbox.gif\" alt=\"Not completed\" border=0>"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("File the report"), std::string::npos);
  EXPECT_NE(tasks.find("<td><font size=-1>High</font></td>\n"), std::string::npos);
  EXPECT_NE(between(day, "<a name=\"memos\">", "<a name=\"bottom\">").find("Call the bank"),
            std::string::npos);

  const std::string month = view("cm", "un=alice&pw=alicepw");
  EXPECT_NE(month.find("<h4><a name=\"events\">Schedule for March 2026</a></h4>"),
            std::string::npos)
      << month;
  // Day cells of the 3rd to the 5th with their meeting lines (titles cut to 15).
  struct DayCell {
    int day;
    std::vector<std::string> titles;
  } const cells[] = {
      {3, {"Budget         ", "Hiring         "}},
      {4, {"Night shift    "}},
      {5, {"Night shift    ", "Secret intervie"}},
      {6, {}},
  };
  for (const DayCell& c : cells) {
    SCOPED_TRACE(c.day);
    const std::string cell =
        between(month, "<b>" + std::to_string(c.day) + "</b></a>\n", "</td>\n");
    ASSERT_FALSE(cell.empty());
    std::vector<std::string> titles;
    for (const std::string& line : linesWith(cell, "</font></b></a><br>")) {
      const std::size_t at = line.find("<b><font size=-1> ") + 18;
      titles.push_back(line.substr(at, line.find("</font>") - at));
    }
    EXPECT_EQ(titles, c.titles) << cell;
    EXPECT_EQ(count(cell, "<br>\n"), 8u) << "the day line and seven item lines";
  }
}

TEST_F(WebagentViewsTest, AGermanSessionWritesTheDayFirst) {
  start();
  storeWeek();
  const std::string page = view("cw", "un=alice&pw=alicepw", "&lan=De");
  EXPECT_NE(page.find("<a name=\"events\">Schedule for the week of 2 March, 2026</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<br>Wednesday<br>4 March, 2026</h3>"), std::string::npos);
  for (const char* label : {"Mon, 2 Mar", "Fri, 6 Mar", "Sat, 7 Mar", " / Sun, 8 Mar"})
    EXPECT_NE(page.find(std::string("<b><font size=-1>") + label + "</font></b></a>"),
              std::string::npos)
        << label;
  EXPECT_NE(page.find("<a name=\"todos\">Tasks for 4 March, 2026</a>"), std::string::npos);
}

// The month bar's links carry the whole session, values that hold "&", "+",
// "%" and blanks included, and lead to the page they name.
TEST_F(WebagentViewsTest, TheMonthBarLinksCarryTheSession) {
  start();
  storeWeek();
  const std::string images = "/pics/a&b+c%d e";
  const std::string first =
      markup("cw", "un=alice&pw=alicepw", "&rpt=%2Fpics%2Fa%26b%2Bc%25d%20e&tzs=");
  const std::string bar = between(first, "<table border=0 cellspacing=2 cellpadding=0>", "</table>");
  const std::vector<std::string> links = hrefsOf(bar);
  ASSERT_EQ(links.size(), 16u) << bar;
  // In the markup every value is escaped: no raw "&" but the references'.
  EXPECT_EQ(bar.find("&b"), std::string::npos) << bar;
  std::vector<std::string> dates;
  for (const std::string& link : links) {
    const std::string query = queryOf(link);
    EXPECT_EQ(query.rfind("cw=&ds=", 0), 0u) << query;
    dates.push_back(query.substr(7, query.find('&', 7) - 7));
    EXPECT_NE(query.find("&un=alice&hn=" + host() + "&"), std::string::npos) << query;
    EXPECT_NE(query.find("&rpt=/pics/a%26b%2Bc%25d+e&"), std::string::npos) << query;
    EXPECT_NE(query.find("&epw=t1."), std::string::npos) << query;
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"3x2x124", "3x2x125", "3x0x126", "3x1x126", "3x2x126",
                                             "3x3x126", "3x4x126", "3x5x126", "3x6x126", "3x7x126",
                                             "3x8x126", "3x9x126", "3x10x126", "3x11x126",
                                             "3x2x127", "3x2x128"}));
  // Followed as a browser follows it: the weekly view of 4 April for alice,
  // logged in by the token, with the image root read back whole.
  const std::string april = unescapeHtml(page(queryOf(links[5])));
  EXPECT_NE(april.find("<h3>Alice Adams<br>Saturday<br>April 4, 2026</h3>"), std::string::npos)
      << april;
  EXPECT_NE(april.find("<img src=\"" + images + "/weekly.gif\""),
            std::string::npos);
  EXPECT_EQ(hrefsOf(between(april, "<table border=0 cellspacing=2 cellpadding=0>", "</table>"))[5],
            links[5]);
}

// The editor opens an item only for a user who may read it: not from what
// another user's view left in the agent, not a private item that the views
// show masked.
TEST_F(WebagentViewsTest, TheEditorOpensNoItemItsUserMayNotRead) {
  start();
  storeWeek();
  const std::string week = markup("cw", "un=alice&pw=alicepw");
  std::string ix;
  for (const std::string& line : linesWith(week, kSecret)) {
    const std::string query = queryOf(hrefsOf(line).front());
    const std::size_t at = query.find("&ix=") + 4;
    ix = query.substr(at, query.find('&', at) - at);
  }
  ASSERT_FALSE(ix.empty()) << week;
  const std::string editor = "ed=&ix=" + ix + "&Es=4x2x126&hn=" + host() + "&";
  struct Case {
    const char* before;  // the view asked for just before, its login
    const char* login;   // the editor's request
    bool opened;
  } const cases[] = {
      {"un=alice&pw=alicepw", "un=alice&pw=alicepw", true},
      {"un=alice&pw=alicepw", "un=bob&pw=bobpw", false},
      {"un=alice&pw=alicepw", "un=bob&pw=bobpw&bun=alice", false},
      {"un=bob&pw=bobpw&bun=alice", "un=bob&pw=bobpw&bun=alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.login);
    ASSERT_NE(markup("cw", c.before).find("<a name=\"events\">"), std::string::npos);
    const std::string shown = unescapeHtml(page(editor + c.login));
    EXPECT_EQ(shown.find(kSecret) != std::string::npos, c.opened) << shown;
  }
}

// Rows whose sort keys are equal (tasks of one priority and start) keep the
// order in which the store returns them.
TEST_F(WebagentViewsTest, TasksOfEqualKeysKeepTheStoresOrder) {
  start();
  std::vector<std::string> stored;
  {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    const char* titles[] = {"Task one", "Task two", "Task three", "Task four", "Task five"};
    const int priorities[] = {0, -1, 0, -1, 0};
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<Event> task = item(titles[i], ITEM_TODO, march(4, 8, 0), march(4, 8, 30));
      task->priority = static_cast<std::int16_t>(priorities[i]);
      added.append(std::move(task));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
    UserSet alice;
    setbit(&alice, 0);
    const TimeRange day{{march(4, 0, 0), 0, 0}, {march(5, 0, 0), 0, 0}};
    const wire::ListAnswer answer =
        wire::RemGetEventsWith(client.db(), alice, day, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(answer.answered());
    for (const int priority : {-1, 0})
      for (Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
        if (e->priority == priority) stored.push_back(e->title);
  }
  ASSERT_EQ(stored.size(), 5u);
  const std::string tasks =
      between(view("cd", "un=alice&pw=alicepw"), "<a name=\"todos\">", "<a name=\"memos\">");
  std::vector<std::string> shown;
  for (const std::string& line : linesWith(tasks, "Task "))
    shown.push_back(line.substr(line.find("Task "), line.find(' ', line.find("Task ") + 5) -
                                                        line.find("Task ")));
  EXPECT_EQ(shown, stored) << tasks;
}

// Texts that come from users and items, and users who ask for calendars
// they have no right to: alice's full name holds markup, her items' titles
// hold markup, quotes, "&", "%", "+" and a very long text; dave
// may neither read nor act for her calendar.
class WebagentViewsAttackTest : public WebagentSiteTest {
 protected:
  WebagentViewsAttackTest()
      : WebagentSiteTest({"alice,alice,,Alice <i>\"O'Hara\"</i> & Co", "bob,bob,,Bob Brown",
                          "dave,dave,,Dave Doe"}) {
    tree_.writeFile("db/database/userinfo",
                    "\nalice:\tpasswd=" + testing::FixturePasswordHash("alicepw") +
                        "\nbob:\tpasswd=" + testing::FixturePasswordHash("bobpw") +
                        "\ndave:\tpasswd=" + testing::FixturePasswordHash("davepw") + "\n");
  }

  // Alice's items on Wednesday 4 March; bob may read her calendar, dave not.
  void storeTitles(const std::vector<std::string>& titles) {
    ServerClient client(server_, tree_);
    ASSERT_EQ(client.connect(), 0) << tree_.serverLog();
    std::unique_ptr<Event> permissions = evnew();
    permissions->owner = 0;
    setbit(&permissions->readers, 1);
    ASSERT_EQ(wire::RemWriteDatPerms(client.db(), permissions.get()), 0) << tree_.serverLog();
    ItemList added;
    int hour = 8;
    for (const std::string& title : titles) {
      added.append(item(title, ITEM_EVENT, march(4, hour, 0), march(4, hour, 30)));
      ++hour;
    }
    added.append(item("Task " + titles[0], ITEM_TODO, march(4, 7, 0), march(4, 7, 30)));
    added.append(item("Memo " + titles[0], ITEM_REMINDER, march(4, 20, 0), march(4, 20, 15)));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree_.serverLog();
  }

  std::string markup(const std::string& key, const std::string& login) {
    return page(key + "=&" + kShown + "&hn=" + host() + "&" + login);
  }
};

TEST_F(WebagentViewsAttackTest, TextsOfItemsAndUsersAreWrittenAsTextInEveryView) {
  start();
  const std::string longTitle(5000, 'L');
  // (A title with a line end is not stored: the store keeps titles on one line.)
  storeTitles({"<script>x", "\"a\" 'b'", "a&b%c+d", longTitle});
  struct Case {
    const char* key;
    std::vector<std::string> escaped;  // as the markup must hold them
  } const cases[] = {
      {"cd",
       {"&#60;script&#62;x", "&#34;a&#34; &#39;b&#39;", "a&#38;b%c+d", "Task &#60;script&#62;x",
        "Memo &#60;script&#62;x"}},
      {"cw", {"&#60;script&#62;x", "&#34;a&#34; &#39;b&#39;", "a&#38;b%c+d"}},
      {"cm", {"&#60;script&#62;x", "&#34;a&#34; &#39;b&#39;", "a&#38;b%c+d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (const std::string login : {"un=alice&pw=alicepw", "un=bob&pw=bobpw&bun=alice"}) {
      SCOPED_TRACE(login);
      const std::string m = markup(c.key, login);
      ASSERT_NE(m.find("<a name=\"events\">"), std::string::npos) << m;
      for (const std::string& text : c.escaped) EXPECT_NE(m.find(text), std::string::npos) << text;
      EXPECT_EQ(m.find("<script"), std::string::npos);
      EXPECT_EQ(m.find("<i>"), std::string::npos);
      EXPECT_EQ(m.find("O'Hara"), std::string::npos);
      // The full name in the dashboard's title, as text.
      EXPECT_NE(unescapeHtml(m).find("Alice <i>\"O'Hara\"</i> & Co<br>Wednesday<br>"),
                std::string::npos);
      // A long title is cut to its column, never written whole.
      EXPECT_EQ(m.find(std::string(101, 'L')), std::string::npos);
      // No link carries a text that could leave its attribute or start markup.
      for (const std::string& href : hrefsOf(m)) {
        EXPECT_EQ(href.find_first_of("<>\"'\r\n"), std::string::npos) << href;
        EXPECT_EQ(queryOf(href).find_first_of("<>\"' "), std::string::npos) << href;
      }
    }
  }
}

TEST_F(WebagentViewsAttackTest, AUserWithoutRightsIsRefusedNotShownTheCalendar) {
  start();
  storeTitles({"Board meeting"});
  struct Case {
    const char* login;
    const char* message;  // none: the calendar is shown
  } const cases[] = {
      {"un=dave&pw=davepw&bun=alice", "You may not look at the calendar of \"alice\"."},
      {"un=dave&pw=davepw&pun=alice", "You are not an agent of \"alice\""},
      {"un=bob&pw=bobpw&pun=alice", "You are not an agent of \"alice\""},
      {"un=bob&pw=bobpw&bun=alice", nullptr},
      // A page kept from before its user left the users file: not bob's own
      // calendar in its place.
      {"un=bob&pw=bobpw&bun=gone", "The calendar of \"gone\" is not there"},
  };
  for (const char* key : {"cd", "cw", "cm"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + c.login);
      const std::string shown = unescapeHtml(markup(key, c.login));
      if (c.message == nullptr) {
        EXPECT_NE(shown.find("Board meeting"), std::string::npos) << shown;
        continue;
      }
      EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
      EXPECT_EQ(shown.find("Board meeting"), std::string::npos);
      EXPECT_EQ(shown.find("Schedule for"), std::string::npos);
      EXPECT_EQ(shown.find("O'Hara"), std::string::npos);
    }
  }
}

// A token is its own user's: carried with another user's name, or with its
// user acting for or browsing someone he has no right to, it shows nothing.
TEST_F(WebagentViewsAttackTest, AUsersTokenOpensNoOtherCalendar) {
  start();
  storeTitles({"Board meeting"});
  const std::string first = markup("cw", "un=bob&pw=bobpw");
  std::string link;
  for (const std::string& href : hrefsOf(first))
    if (queryOf(href).rfind("cw=", 0) == 0) link = queryOf(href);
  const std::size_t token = link.find("&epw=");
  ASSERT_NE(token, std::string::npos) << first;
  const std::string epw = link.substr(token + 1, link.find('&', token + 1) - token - 1);
  struct Case {
    std::string login;
    bool shown;
  } const cases[] = {
      {"un=bob&" + epw + "&bun=alice", true},
      {"un=alice&" + epw, false},
      {"un=dave&" + epw, false},
      {"un=bob&" + epw + "&pun=alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    const std::string shown = unescapeHtml(markup("cw", c.login));
    EXPECT_EQ(shown.find("Board meeting") != std::string::npos, c.shown) << shown;
    if (!c.shown) {
      EXPECT_EQ(shown.find("Schedule for"), std::string::npos);
    }
  }
}

TEST_F(WebagentViewsAttackTest, AStoppedServerIsReportedNeverAnEmptyCalendar) {
  start();
  storeTitles({"Board meeting"});
  // The agent knows its server and holds a token of alice's session.
  const std::string first = markup("cw", "un=alice&pw=alicepw");
  ASSERT_NE(first.find("Board meeting"), std::string::npos) << first;
  std::string tokenQuery;
  for (const std::string& link : hrefsOf(first))
    if (queryOf(link).rfind("cw=", 0) == 0) tokenQuery = queryOf(link);
  ASSERT_NE(tokenQuery.find("&epw="), std::string::npos) << tokenQuery;
  ASSERT_EQ(server_.stop(), 0);
  for (const std::string& query :
       {std::string("cd=&") + kShown + "&hn=" + host() + "&un=alice&pw=alicepw", tokenQuery}) {
    SCOPED_TRACE(query);
    const std::string shown = unescapeHtml(page(query));
    EXPECT_NE(shown, "<no reply>");
    EXPECT_TRUE(shown.find("Couldn't find a Tallyra server") != std::string::npos ||
                shown.find("The calendar server could not answer") != std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Schedule for"), std::string::npos);
    EXPECT_EQ(shown.find("None"), std::string::npos);
    EXPECT_EQ(shown.find("&nbsp;<br>"), std::string::npos);
  }
  EXPECT_TRUE(agent_.running());
}

// The agent reaches its server through a relay that can renew the stamp of
// a week fetch or cut the connection on it.
class WebagentViewsRelayTest : public WebagentViewsTest {
 protected:
  void startBehindRelay() {
    ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
    for (int attempt = 0; attempt < 5; ++attempt) {
      relay_ = std::make_unique<ServerRelay>();
      ASSERT_TRUE(relay_->start(server_.port()));
      if (agent_.start(tree_, relay_->offset())) return;
      ASSERT_TRUE(agent_.lostThePort()) << tree_.agentEarlyOutput() << tree_.agentLog();
    }
    FAIL() << "no free port for the agent";
  }
  // How many week fetches (request 101) the relay passed on or cut.
  int weekFetches() {
    int n = 0;
    for (const int code : relay_->requests()) n += code == wire::GETEVNT_REQ ? 1 : 0;
    return n;
  }

  std::unique_ptr<ServerRelay> relay_;
};

TEST_F(WebagentViewsRelayTest, AFetchTheServerAnswersWithANewStampIsAskedAgain) {
  startBehindRelay();
  storeWeek();
  const std::vector<std::vector<std::string>> plain = weekCells(view("cw", "un=alice&pw=alicepw"));
  ASSERT_EQ(plain.size(), 7u);
  relay_->forget();
  bool changed = false;
  relay_->setRule([&changed](std::vector<std::uint8_t>* request) {
    if (!changed && replyCode(*request) == wire::GETEVNT_REQ) changed = changeFetchStamp(request);
    return ServerRelay::Verdict::kPass;
  });
  const std::string page = view("cw", "un=alice&pw=alicepw");
  EXPECT_TRUE(changed);
  const std::vector<int> replies = relay_->replies();
  EXPECT_NE(std::find(replies.begin(), replies.end(), 218), replies.end());
  EXPECT_EQ(weekFetches(), 2);
  EXPECT_EQ(weekCells(page), plain) << page;
}

TEST_F(WebagentViewsRelayTest, AFailedFetchIsTriedOnceMoreThenTheFailureIsShown) {
  startBehindRelay();
  storeWeek();
  const std::vector<std::vector<std::string>> plain = weekCells(view("cw", "un=alice&pw=alicepw"));
  ASSERT_EQ(plain.size(), 7u);
  // The first fetch is cut off: the second brings the week.
  relay_->forget();
  bool cut = false;
  relay_->setRule([&cut](std::vector<std::uint8_t>* request) {
    if (cut || replyCode(*request) != wire::GETEVNT_REQ) return ServerRelay::Verdict::kPass;
    cut = true;
    return ServerRelay::Verdict::kCut;
  });
  std::string page = view("cw", "un=alice&pw=alicepw");
  // The resend goes on a new connection that proved the site key first.
  const std::vector<int> requests = relay_->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(std::vector<int>(requests.end() - 3, requests.end()),
            (std::vector<int>{wire::GETEVNT_REQ, wire::GETCONN_REQ, wire::GETEVNT_REQ}));
  EXPECT_EQ(weekCells(page), plain) << page;
  // Every fetch is cut off: after the second the page says so, with no day
  // drawn as if it were empty.
  relay_->forget();
  relay_->setRule([](std::vector<std::uint8_t>* request) -> ServerRelay::Verdict {
    return replyCode(*request) == wire::GETEVNT_REQ ? ServerRelay::Verdict::kCut
                                              : ServerRelay::Verdict::kPass;
  });
  page = view("cw", "un=alice&pw=alicepw");
  // Two fetches, each sent three times: the exchange resends a request whose
  // connection was lost twice, on a connection opened again.
  EXPECT_EQ(weekFetches(), 2 * 3);
  EXPECT_NE(page.find(kServerFailure), std::string::npos) << page;
  EXPECT_EQ(page.find("Schedule for"), std::string::npos);
  EXPECT_EQ(page.find("None"), std::string::npos);
  EXPECT_EQ(page.find("&nbsp;<br>"), std::string::npos);
  // The next request finds the server again.
  relay_->setRule(nullptr);
  EXPECT_EQ(weekCells(view("cw", "un=alice&pw=alicepw")), plain);
  EXPECT_TRUE(agent_.running());
}

}  // namespace
}  // namespace tallro::systest
