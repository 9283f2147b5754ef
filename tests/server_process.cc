/*
 * Lays out throwaway installation trees on disk, runs the daemons on them as child processes, and
 * talks to them over loopback. A tree holds the key, users, options and domains a daemon reads;
 * launch() forks the daemon with that tree as its root, and start() waits until that very process
 * listens. Tests then either exchange raw bytes through the socket helpers or go through
 * ServerClient, which drives the client library. The library's site key and proof server name are
 * process-wide, so requestBytes() and ServerClient set them before use and reset them afterwards.
 * The offset ties everything together: both daemons derive their ports from it, and the domains
 * file names servers by it.
 */
#include "tests/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "directory/user_lists.h"
#include "net/gateway_message.h"
#include "protocol/client_calls.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/net_buf.h"
#include "protocol/proof_target.h"
#include "protocol/transport.h"
#include "server/proof_nonces.h"
#include "server/server_main.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/domains_file.h"
#include "store/item_record.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/port_leases.h"
#include "testsupport/process_info.h"
#include "testsupport/request_capture.h"
#include "testsupport/scripted_server.h"
#include "webagent/core/web_listener.h"

namespace tallro::systest {
namespace {

// Ports are drawn from 10000 up to the start of the range the system takes
// the ports of outgoing connections from: a port in that range can be taken
// by any connection on the machine between the draw and the bind.
constexpr int kFirstPort = 10000;
// Bounds the retries after a lost race for a port; each attempt draws a fresh offset.
constexpr int kStartAttempts = 5;
constexpr const char* kBandVariable = "TALLRO_TEST_OFFSETS";

// The offsets to draw from: first and count. TALLRO_TEST_OFFSETS=FIRST-LAST
// narrows them.
std::pair<int, int> offsetRange() {
  // The trailing %c catches leftovers: "100-199" converts two fields and gives {100, 100}, while
  // "100-199x" converts three and is ignored, as is a reversed band.
  if (const char* band = std::getenv(kBandVariable)) {
    int first = 0;
    int last = -1;
    char end = 0;
    if (std::sscanf(band, "%d-%d%c", &first, &last, &end) == 2 && first <= last)
      return {first, last - first + 1};
  }
  int low = 32768;  // the usual start of the ephemeral range
  if (const std::optional<std::string> text =
          testing::readProcFile("/proc/sys/net/ipv4/ip_local_port_range")) {
    // The file holds two numbers, and atoi stops at the blank after the first. An unreadable
    // number becomes 0 and fails the next test, which keeps the default whenever 1000 ports or
    // fewer would remain.
    const int read = std::atoi(text->c_str());
    if (read > kFirstPort + 1000) low = read;
  }
  // Converted from ports to offsets. With low at 32768 the count is 22768, so the highest port
  // drawn is 32767, just below the ephemeral range.
  return {kFirstPort - wire::BASE_PORT, low - kFirstPort};
}

// True when the process itself holds a socket listening on the port: its
// inode, as /proc/net/tcp lists it, is one of the process's descriptors. A
// connection to the port would not tell: another program (another test's
// server on the same port) may be listening there.
bool listensOn(pid_t pid, int port) {
  // This table lists IPv4 sockets only; a daemon listening on IPv6 alone would not be found.
  const std::optional<std::string> table = testing::readProcFile("/proc/net/tcp");
  if (!table) return false;
  std::vector<std::string> inodes;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The columns are split on blanks; both queue sizes share one token, and so do the timer's two
    // values, which makes the inode the tenth.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    // The local address is hexadecimal ADDRESS:PORT, so "0100007F:2710" is port 10000. The inode
    // is stored in the form the descriptor links use, "socket:[12345]", so that the two compare as
    // plain text.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
      inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  // If the process is gone the iterator starts at its end and the answer is false. A descriptor
  // closed during the walk reads as an empty path, which matches nothing.
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

std::string makeTempRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "tallro-system-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ then holds the name of the directory created.
  // Failure is reported as an empty string.
  return ::mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

std::mt19937& randomSource() {
  // Seeded once per process. The process id is mixed in so that tests running side by side draw
  // differently even if random_device repeats itself.
  static std::mt19937 source(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  return source;
}

}  // namespace

const char* tallrodPath() { return TALLROD_PATH; }
const char* webtalydPath() { return WEBTALYD_PATH; }

// The fields are the path, how far the port lies below the usual one, the fixed arguments, the
// file for early output, and the exit status that lostThePort() takes to mean the port was in use.
DaemonProgram tallrodProgram() {
  // Loopback only: a test server is nobody else's to reach.
  return {
      tallrodPath(), 0, {"-listenAddress", "127.0.0.1"}, "tallrod.out", server::EXIT_LISTENER_BIND};
}

// Only the tests are built with the test build beside them.
#ifdef TALLROD_TEST_BUILD_PATH
DaemonProgram tallrodTestBuildProgram() {
  DaemonProgram program = tallrodProgram();
  program.path = TALLROD_TEST_BUILD_PATH;
  return program;
}
#endif

DaemonProgram webtalydProgram() {
  // The port delta is subtracted in port(), so an agent given its server's offset listens
  // WEB_PORT_DELTA ports below it.
  return {
      webtalydPath(), webagent::WEB_PORT_DELTA, {}, "webtalyd.out", webagent::WEB_EXIT_LISTENER};
}

// The site sits one level below the temporary directory, so anything written beside it shows up in
// outsideNames(). The directories come first because writeKey() does not create the one it writes
// in.
InstallationTree::InstallationTree(const std::vector<std::string>& users)
    : outside_(makeTempRoot()), root_(outside_ + "/site") {
  for (const char* dir : {"db/database/locks", "db/database/events", "db/database/server"})
    std::filesystem::create_directories(path(dir));
  // Drawn as int because the standard does not define this distribution for 8-bit types; each
  // value is then narrowed.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : key_.bytes) b = static_cast<std::uint8_t>(byte(randomSource()));
  writeKey();
  writeUsers(users);
  // Dated a day back: a test's own file written in the same second as this
  // one is still seen as newer by a running server.
  writeOptions("writedelay: 0\ncheckinterval: 30\n");
  ageForward("db/database/server/server.opts", -86400);
}

InstallationTree::~InstallationTree() {
  std::error_code ignored;
  // The server makes some files read-only (its lock file, mode 0400).
  for (auto it = std::filesystem::recursive_directory_iterator(outside_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Removing a file needs write permission on its directory, not on the file, so only
    // directories are opened up. Each is visited before the iterator descends into it, so the
    // added rights also let the walk go in.
    if (it->is_directory(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(outside_, ignored);
}

std::vector<std::string> InstallationTree::outsideNames() const {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(outside_, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name != "site") names.push_back(name);
  }
  // Directory order is unspecified; sorting lets a test compare the result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void InstallationTree::writeFile(const std::string& relative, const std::string& text) const {
  const std::string file = path(relative);
  // Missing parent directories are created, so tests can name a file anywhere in the tree.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string InstallationTree::readFile(const std::string& relative) const {
  // A missing file reads as an empty string, just like an empty one; exists() tells them apart.
  std::ifstream in(path(relative), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool InstallationTree::exists(const std::string& relative) const {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path(relative).c_str(), &st) == 0;
}

void InstallationTree::ageForward(const std::string& relative, int seconds) const {
  struct stat st {};
  const std::string file = path(relative);
  if (::stat(file.c_str(), &st) != 0) return;
  // Shifts both times by whole seconds, backwards when seconds is negative, and drops the
  // fraction. A missing file was already passed over above.
  struct timeval times[2] = {{st.st_atime + seconds, 0}, {st.st_mtime + seconds, 0}};
  ::utimes(file.c_str(), times);
}

void InstallationTree::writeUsers(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeFile("db/users", text);
}

void InstallationTree::writeOptions(const std::string& text) const {
  writeFile("db/database/server/server.opts", text);
}

void InstallationTree::removeOptions() const {
  // A file that is already absent is not an error here; other failures throw.
  std::filesystem::remove(path("db/database/server/server.opts"));
}

void InstallationTree::writeDomains(const std::vector<DomainEntry>& rows,
                                    const std::string& self) const {
  std::string text;
  for (const DomainEntry& row : rows) {
    text += row.name + "," + (row.name == self ? "localhost:" : "127.0.0.1:") +
            std::to_string(row.offset) + "\n";
  }
  writeFile("db/domains", text);
}

void InstallationTree::shareSiteKeyOf(const InstallationTree& other) {
  // Replaces the key both in memory and on disk, so clients made from this tree afterwards use it
  // too. writeKey() also empties this tree's record of proofs taken.
  key_ = other.key_;
  writeKey();
}

void InstallationTree::writeKey() const {
  const std::string file = path("db/database/server/site.key");
  ::unlink(file.c_str());
  // The old file is unlinked first because opening an existing one would keep its old mode; O_EXCL
  // makes sure the file is newly created. If this fails, the proof record below is left as it was.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, key_.bytes.data(), key_.bytes.size());
  (void)written;
  ::close(fd);
  // A key laid by hand comes with the record of a site that took no proof
  // yet: without it the server could not know what was taken before.
  server::ProofNonceFile(path(server::PROOF_NONCES_FILE)).rewrite({});
}

int pickFreeOffset(std::chrono::milliseconds limit) {
  const auto [first, count] = offsetRange();
  int found = -1;
  // The wait repeats the full sweep until an offset is leased or the limit passes, in which case
  // -1 is returned. The bindings are captured by name with initializers because C++17 lambdas
  // cannot capture structured bindings directly.
  waitFor(
      [&, first = first, count = count] {
        // Every offset once, from one drawn at random.
        const int start = std::uniform_int_distribution<int>(0, count - 1)(randomSource());
        for (int k = 0; k < count && found < 0; ++k) {
          // Wraps round within the band: with first 100, count 100 and start 97 the order is 197,
          // 198, 199, 100, and so on up to 196.
          const int offset = first + (start + k) % count;
          // Its web agent's port too, which a test may start on it.
          if (testing::leasePorts(
                  {wire::BASE_PORT + offset, wire::BASE_PORT + offset - webagent::WEB_PORT_DELTA}))
            found = offset;
        }
        return found >= 0;
      },
      limit);
  return found;
}

std::vector<std::uint8_t> requestBytes(const std::function<void(dbdom*)>& call,
                                       const std::optional<wire::SiteKey>& key, std::int32_t stamp,
                                       std::string_view server) {
  // Process-wide settings, cleared again below whatever they were before. A live ServerClient
  // loses its own this way, which is why its methods set them anew before each use.
  wire::setClientSiteKey(key);
  wire::setClientProofServerName(std::string(server));
  dbdom* d = newdbdom("");
  setdbdomname(d, "capture");
  std::vector<std::uint8_t> request = testing::captureRequest(d, call, stamp);
  // The calls made the record's buffer; with no protocol table installed here
  // the record's own deleter could not free it.
  FreeNetBuf(d->buf.release());
  freedbdom(d);
  wire::resetClientSiteKey();
  wire::setClientProofServerName(std::nullopt);
  return request;
}

std::string provedNameOf(const InstallationTree& tree, const ServerProcess& server) {
  // As the programs of the tree name their own server.
  return wire::serverNameAmong(domainRowsOfText(tree.readFile("db/domains")),
                               "localhost:" + std::to_string(server.offset()), true)
      .value_or(std::string(wire::UNLISTED_SERVER_NAME));
}

bool servedWith(const ServerProcess& server, const wire::SiteKey& key,
                const std::vector<std::uint8_t>& connect) {
  // A failed connection gives -1; the first send on it then fails, the later steps are skipped and
  // the result is false.
  const int fd = connectLoopback(server.port());
  // Accepted, the connect request is answered with the server's stamp (218);
  // refused, with the refused flag, and the connection is closed.
  bool served = sendAll(fd, connect) && !readMessage(fd).empty();
  // A refused connect request is answered as well, so a reply to it proves nothing yet. Only the
  // answer to this second request, made with the same key, decides: code 204 means served.
  const std::vector<std::uint8_t> users =
      requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, key);
  served = served && sendAll(fd, users) && replyCode(readMessage(fd)) == 204;
  ::close(fd);
  return served;
}

int connectLoopback(int port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The limit applies to each single send or receive, not to a whole exchange, and on Linux the
  // send limit bounds connect too. Zero would mean waiting without limit. The caller closes the
  // returned descriptor.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return instead of a SIGPIPE that would end the test.
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return sendAll(fd, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> readBytes(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(fd, out.data() + have, n - have, 0);
    // End of stream, timeout and error all end the read early. The result is cut to what arrived,
    // so callers must compare its size with what they asked for.
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

std::vector<std::uint8_t> readMessage(int fd) {
  std::vector<std::uint8_t> head = readBytes(fd, MSG_HEADER_SIZE);
  if (head.size() < MSG_HEADER_SIZE) return {};
  // The length is big-endian and includes the header: bytes 00 00 01 2C mean 300 in all, of which
  // 300 - MSG_HEADER_SIZE are still to be read.
  const std::uint32_t length = static_cast<std::uint32_t>(head[4]) << 24 |
                               static_cast<std::uint32_t>(head[5]) << 16 |
                               static_cast<std::uint32_t>(head[6]) << 8 | head[7];
  // Checked before the subtraction below, which is unsigned and would wrap for a short length; the
  // upper bound keeps a garbled header from causing a huge allocation.
  if (length < MSG_HEADER_SIZE || length > MSG_MAX_BYTES) return {};
  std::vector<std::uint8_t> rest = readBytes(fd, length - MSG_HEADER_SIZE);
  if (rest.size() < length - MSG_HEADER_SIZE) return {};
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

int replyCode(const std::vector<std::uint8_t>& message) {
  if (message.size() < 2 * MSG_HEADER_SIZE) return -1;
  // The code is the big-endian pair right after the header: 00 CC gives 204. A message too short
  // to hold it gave -1 above, so an empty result from readMessage() can be passed in directly.
  return message[MSG_HEADER_SIZE] << 8 | message[MSG_HEADER_SIZE + 1];
}

ServerProcess::ServerProcess(DaemonProgram program) : program_(std::move(program)) {}

// Ends the child with SIGKILL, so no daemon outlives its object; call stop() first where an
// orderly shutdown matters.
ServerProcess::~ServerProcess() { kill(); }

int ServerProcess::port() const { return wire::BASE_PORT + offset_ - program_.portDelta; }

// Carries the offset after the colon, as the rows of the domains file do, not the port that
// connectLoopback() needs.
std::string ServerProcess::hostText() const { return "127.0.0.1:" + std::to_string(offset_); }

bool ServerProcess::launch(const InstallationTree& tree, int offset,
                           const std::vector<std::string>& extra) {
  // One object runs one child at a time. The old status is dropped so that lostThePort() cannot
  // answer for an earlier run.
  kill();
  status_.reset();
  offset_ = offset;
  if (offset < 0) return false;  // no free offset was found
  std::vector<std::string> args = {program_.path, "-noFork", "-socketOffset",
                                   std::to_string(offset)};
  args.insert(args.end(), program_.arguments.begin(), program_.arguments.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // The pointers refer into args, which must stay unchanged until execv. All of this is prepared
  // before the fork, so the child only has to read it.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string early = tree.path(program_.earlyOutput);
  const std::string root = tree.root();

  // Taken before the fork: if the parent dies before the child has asked for its death signal,
  // that signal never comes, and the changed parent id is the only trace.
  const pid_t parent = ::getpid();
  // Linux ties the death signal to the thread that forked, so a daemon launched from a short-lived
  // thread is killed when that thread ends.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // A test that dies takes its servers with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    // Until the daemon moves its standard error to its log, what it writes
    // goes to a file of the tree.
    const int out = ::open(early.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("TALLROPATH", root.c_str(), 1);
    ::unsetenv("TALLROSERVER");
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    // The test process may ignore or block signals the daemon relies on.
    struct sigaction byDefault {};
    // Ignored signals and the blocked mask both survive execv, so they have to be reset here
    // rather than left to the new program.
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
      ::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // True means only that the fork worked. A failed setup step or exec appears later as exit status
  // 126 or 127, once running() collects it.
  pid_ = child;
  return true;
}

bool ServerProcess::start(const InstallationTree& tree, int offset,
                          const std::vector<std::string>& extra) {
  if (!launch(tree, offset, extra)) return false;
  // The wait also ends when the child exits, so a daemon that cannot bind is noticed at once
  // instead of after kStartLimit. That is why running() is asked again below.
  const bool listening =
      waitFor([this] { return !running() || listensOn(pid_, port()); }, kStartLimit);
  if (listening && running()) return true;
  // Does nothing to a child already collected, whose status stays for lostThePort(). One killed
  // here after a timeout ended by a signal, so it does not count as a lost port.
  kill();
  return false;
}

bool ServerProcess::startOnFreeOffset(const InstallationTree& tree) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int offset = pickFreeOffset();
    if (offset < 0) return false;
    if (start(tree, offset)) return true;
    // Only a lost race for the port is worth another offset.
    if (!lostThePort()) return false;
  }
  return false;
}

bool startServerAndAgent(const InstallationTree& tree, ServerProcess* server, ServerProcess* agent,
                         const std::vector<std::string>& agentExtra) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (!server->startOnFreeOffset(tree)) return false;
    if (agent->start(tree, server->offset(), agentExtra)) return true;
    // The agent has to share the server's offset, so when its port is taken the server must give
    // up its own and both move to a new one.
    server->stop();
    if (!agent->lostThePort()) return false;
  }
  return false;
}

std::optional<std::string> agentPage(int port, const std::string& query) {
  constexpr int kSeconds = 20;
  const int fd = connectLoopback(port, kSeconds);
  if (fd < 0) return std::nullopt;
  // The query travels as the value of a pair with an empty name, and the page is looked for in the
  // reply under an empty name as well.
  const WebPair request{"", query};
  WebPairArray reply;
  const bool answered = doWebSockWrite(fd, kSeconds, {&request, 1}) == 0 &&
                        WebSockReadPairs(fd, kSeconds, &reply, 1) == 0;
  ::close(fd);
  if (!answered) return std::nullopt;
  for (const WebPair& pair : reply)
    if (pair.name.empty()) return pair.value;
  return std::nullopt;
}

bool ServerProcess::lostThePort() const {
  // A child killed by a signal, or one not collected yet, gives false.
  return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == program_.bindFailure;
}

bool ServerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // waitpid hands out an exit status only once, so it is kept in status_. The id is then
  // forgotten, since the system may reuse it for an unrelated process.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  if (done == pid_) status_ = status;
  pid_ = -1;
  return false;
}

// The check on pid_ matters: kill() with -1 would signal every process the user is allowed to
// signal.
bool ServerProcess::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit) {
  waitFor([this] { return !running(); }, limit);
  // Empty means still running at the limit, or ended without a status being obtained. The value is
  // the raw wait status, to be read with WIFEXITED and its relatives.
  if (pid_ >= 0) return std::nullopt;
  return status_;
}

int ServerProcess::stop() {
  // Already ended: the kept status is returned again, or -1 if there is none. On Linux an exit
  // code of 3 appears as 768, and a child that outlasted kStopLimit and was killed below as 9.
  if (pid_ < 0) return status_ ? *status_ : -1;
  signal(SIGTERM);
  if (std::optional<int> status = waitExit(kStopLimit)) return *status;
  kill();
  return status_ ? *status_ : -1;
}

void ServerProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is collected, which leaves no zombie; SIGKILL cannot be caught, so the
  // wait is normally short.
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  pid_ = -1;
}

ServerClient::ServerClient(const ServerProcess& server, const InstallationTree& tree,
                           const std::string& name) {
  // Run once per process, by the first client. SIGPIPE is ignored so that writing to a server that
  // has gone away fails with an error instead of ending the test.
  static const bool installed = [] {
    wire::installClientCalls();
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)installed;
  key_ = tree.siteKey();
  // Read from the domains file now and kept, so that file must be written before the client is
  // made.
  proofName_ = provedNameOf(tree, server);
  wire::setClientSiteKey(key_);
  wire::setClientProofServerName(proofName_);
  db_ = newdbdom("");
  // The list is a ring whose head is not a record. Noting what it held before lets the destructor
  // free this client's record and the ones added later, and nothing older.
  for (dbdom* d = dbdomlist()->next; d != dbdomlist(); d = d->next)
    if (d != db_) before_.push_back(d);
  setdbdomname(db_, name);
  setdbdomhost(db_, server.hostText());
  setdbdomtimeout(db_, 10);
  setdbdomretries(db_, 1);
  db_->reportConnectionError = 1;
  initdbdoms(db_);
}

ServerClient::~ServerClient() {
  initdbdoms(nullptr);
  std::vector<dbdom*> added;
  // Gathered first and freed in a second loop, so the walk never steps through a freed record.
  // Whatever was added since construction counts as this client's, so clients that overlap must be
  // destroyed in reverse order of creation.
  for (dbdom* d = dbdomlist()->next; d != dbdomlist(); d = d->next)
    if (std::find(before_.begin(), before_.end(), d) == before_.end()) added.push_back(d);
  for (dbdom* d : added) {
    if (d->socket >= 0) wire::CloseConnection(d);
    freedbdom(d);
  }
  // The table is cleared only if no record predates this client; otherwise older ones are still in
  // use.
  if (before_.empty()) cleardomaintab();
  wire::resetClientSiteKey();
  wire::setClientProofServerName(std::nullopt);
}

int ServerClient::connect(std::string* greeting) {
  // Set again because requestBytes() or another client's destructor may have reset these
  // process-wide values since construction.
  wire::setClientSiteKey(key_);
  wire::setClientProofServerName(proofName_);
  return wire::GetConnection(db_, greeting);
}

bool ServerClient::knowsDomain(const std::string& name, int users) {
  wire::setClientSiteKey(key_);
  wire::setClientProofServerName(proofName_);
  refreshDb(db_);
  // Looked up after the refresh, so a domain learned by it counts. The number of users must match
  // exactly.
  const dbdom* other = finddbdom(name);
  return other != nullptr && UserListCount(CtxUserList(other)) == users;
}

std::unique_ptr<Event> meeting(const std::string& title, std::int32_t start) {
  // A fixed time, 1699920000, instead of the clock, so the stamps are the same in each run.
  constexpr std::int32_t kMade = 1700006400 - 86400;
  std::unique_ptr<Event> e = evnew();
  e->title = title;
  e->owner = 0;
  e->type = ITEM_EVENT;
  // Users 0 and 1 are invited, and user 0 is also the owner; the event lasts one hour from start.
  setbit(&e->invitees, 0);
  setbit(&e->invitees, 1);
  e->start = {start, 0, 0};
  e->end = {start + 3600, 0, 0};
  e->created = kMade;
  e->modified = kMade;
  return e;
}

}  // namespace tallro::systest
