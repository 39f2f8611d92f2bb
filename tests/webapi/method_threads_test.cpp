// The host's method threads, against the real vexo-webapi server on loopback: slow methods
// leave "get" and the page answered, a bounded number of "test"s run at once and the next
// is refused at once, a client that goes away frees its method's thread, and a request
// waiting for a method thread outlives the header deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "device_rig.h"
#include "eventually.h"
#include "http_client.h"
#include "scratch_dir.h"
#include "vexo/root.h"
#include "wire_receiver.h"

namespace {

using namespace std::chrono_literals;
using vexotest::Eventually;
using vexotest::HttpClient;
using vexotest::HttpReply;

// A TLS server that takes connections and never says a word: a test's handshake waits on
// it for its whole bound.
std::unique_ptr<vexotest::WireReceiver> silentServer() {
  auto server = std::make_unique<vexotest::WireReceiver>(vexotest::WireTransport::Tcp,
                                                         vexotest::WireFraming::Silent);
  EXPECT_TRUE(server->Start()) << server->error();
  return server;
}

// A client on a socket of its own, so that a test can send a request and go away.
class RawClient {
 public:
  // Connects to `port` on 127.0.0.1, from `source` (another loopback address) when given.
  explicit RawClient(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from = {};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  // The local port of the connection.
  int LocalPort() const {
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // True once the server has closed its end (read gives end of file, or an error).
  bool ClosedByServer() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received_.append(buf, static_cast<size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  // Everything received so far (read without waiting).
  const std::string& Received() {
    ClosedByServer();
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// Whether every byte sent from local port `clientPort` to the server's `serverPort` on
// 127.0.0.1 has been read by the server: the receive queue of the server's end in
// /proc/net/tcp is empty (a missing line counts as not read).
bool ReadByServer(int serverPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(serverPort));
  char remote[8];
  std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(clientPort));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to.size() < 5 || to.compare(to.size() - 5, 5, remote) != 0) continue;
    return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

std::string formRequest(const std::string& token, const std::string& body) {
  return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One host with the syslog client module and the host's test module.
class MethodThreads : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    vexotest::WriteFile(dir_ / "www-index.html", "<!doctype html><title>page</title>\n");
    ASSERT_EQ(::mkdir((dir_ / "www").c_str(), 0755), 0);
    ASSERT_EQ(::rename((dir_ / "www-index.html").c_str(), (dir_ / "www/index.html").c_str()), 0);
    vexotest::HostOptions options = vexotest::PrivateHost(
        dir_.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_MODULE_PATH, VEXO_TEST_HOST_MODULE});
    options.webRoot = dir_ / "www";
    options.extra = std::move(extra);
    options.timeout = 30s;
    server_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(server_->Start());
    port_ = server_->port();
    client_ = server_->client();
  }
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Log();
    }
  }
  bool Logged(const std::string& text) const {
    return server_->Log().find(text) != std::string::npos;
  }
  // Holds both method threads of a host started with "--method-threads 2": two waits, each
  // until `release` is written, from the clients left in `busy`.
  void HoldBothMethodThreads(const std::string& token, const std::string& release,
                             std::vector<std::unique_ptr<RawClient>>* busy) {
    for (int i = 0; i < 2; ++i) {
      busy->push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(busy->back()->Send(
          formRequest(token, "api=Test.Host&version=1&method=wait&until=" + release)));
    }
    ASSERT_TRUE(Eventually("both waits running", 10s, [&] {
      const std::string log = server_->Log();
      const std::string text = "waiting for " + release;
      const size_t first = log.find(text);
      return first != std::string::npos && log.find(text, first + 1) != std::string::npos;
    }));
  }
  // Sends `request(i)` from each of `count` clients, client i from loopback address
  // 127.0.0.<firstOctet + i> (in `sources`), and waits until the host has read every one.
  void SendFromClients(int count, int firstOctet, const std::string& what,
                       const std::function<std::string(int)>& request,
                       std::vector<std::unique_ptr<RawClient>>* clients,
                       std::vector<std::string>* sources) {
    for (int i = 0; i < count; ++i) {
      sources->push_back("127.0.0." + std::to_string(firstOctet + i));
      clients->push_back(std::make_unique<RawClient>(port_, sources->back().c_str()));
      ASSERT_TRUE(clients->back()->connected()) << sources->back();
      ASSERT_TRUE(clients->back()->Send(request(i)));
    }
    ASSERT_TRUE(Eventually(what, 10s, [&](std::ostream& seen) {
      int read = 0;
      for (auto& client : *clients) read += ReadByServer(port_, client->LocalPort()) ? 1 : 0;
      seen << read << " of " << count;
      return read == count;
    }));
  }
  // Whether the host's first access line that starts with `access` says that its request
  // never ran, its client having gone.
  bool AccessLineSaysNotRun(const std::string& access) const {
    const std::string log = server_->Log();
    const size_t at = log.find(access);
    const size_t end = log.find('\n', at);
    return at != std::string::npos && end != std::string::npos &&
           log.substr(at, end - at).find(" (connection lost, not run)") != std::string::npos;
  }

  vexotest::ScratchDir dir_;
  std::unique_ptr<vexotest::Host> server_;
  HttpClient client_;
  int port_ = 0;
};

const char kTooManyTests[] =
    "{\"error\":{\"code\":106,\"data\":\"the host runs at most 4 \\\"test\\\" requests at once "
    "and that many are running; try again when one has ended\"},\"success\":false}\n";

// 16 tests at once against a server that never answers: 4 run (each for its handshake's
// bound), the other 12 are refused at once, and "get" and the page are answered while the
// 4 still run.
TEST_F(MethodThreads, SlowTestsLeaveGetAndThePageAnswered) {
  Start();
  auto silent = silentServer();
  ASSERT_GT(silent->port(), 0);
  const vexotest::HttpFields test = {{"api", "VEXO.Core.SyslogClient"},
                                     {"version", "1"},
                                     {"method", "test"},
                                     {"enable", "true"},
                                     {"server", "127.0.0.1"},
                                     {"server_type", "ip"},
                                     {"port", std::to_string(silent->port())},
                                     {"protocol", "tcp"},
                                     {"ssl", "true"},
                                     {"format", "bsd"}};
  constexpr int kTests = 16;
  std::vector<HttpReply> replies(kTests);
  std::atomic<int> refused{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> clients;
  struct Joined {
    std::vector<std::thread>& threads;
    ~Joined() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joined{clients};
  for (int i = 0; i < kTests; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = client_.Form(test);
      ++(replies[i].status == 503 ? refused : ran);
    });
  }
  ASSERT_TRUE(Eventually("12 of the 16 tests refused", 20s, [&](std::ostream& seen) {
    seen << refused.load() << " refused, " << ran.load() << " ran";
    return refused.load() == kTests - 4;
  }));
  EXPECT_EQ(ran.load(), 0) << "a test ended before its handshake's bound";
  HttpReply get =
      client_.Form({{"api", "VEXO.Core.SyslogClient"}, {"version", "1"}, {"method", "get"}});
  HttpReply page = client_.Get("/");
  // Both were answered while the four tests still ran.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(get.status, 200) << get.error;
  EXPECT_EQ(get.Json()["success"], true) << get.body;
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.body, "<!doctype html><title>page</title>\n");
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ran.load(), 4) << server_->Log();
  for (const HttpReply& r : replies) {
    if (r.status == 503) {
      EXPECT_EQ(r.body, kTooManyTests);
    } else {
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, "{\"error\":{\"code\":5005,\"data\":null},\"success\":false}\n");
    }
  }
  EXPECT_TRUE(Logged("TLS handshake failed: no answer within 5 s")) << server_->Log();
}

// Four tests hang at the handshake; their clients go away, which cancels them, and a fifth
// test is taken (not refused) at once.
TEST_F(MethodThreads, ACancelledTestFreesItsPlace) {
  Start();
  auto silent = silentServer();
  ASSERT_GT(silent->port(), 0);
  const std::string token = server_->token();
  const std::string test =
      "api=VEXO.Core.SyslogClient&version=1&method=test&enable=true&"
      "server=127.0.0.1&server_type=ip&protocol=tcp&ssl=true&port=" +
      std::to_string(silent->port());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(formRequest(token, test)));
  }
  ASSERT_TRUE(Eventually("four handshakes waiting", 10s, [&](std::ostream& seen) {
    seen << silent->Connections() << " connections";
    return silent->Connections() == 4;
  }));
  for (auto& client : clients) client->Close();
  // Each cancelled test logs its step, and its access line once its place is given back.
  auto count = [this](const std::string& text) {
    const std::string log = server_->Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually("four tests cancelled", 10s, [&](std::ostream& seen) {
    const size_t cancelled =
        count("TLS handshake failed: cancelled: the request's client went away");
    const size_t lost = count("VEXO.Core.SyslogClient 1 test, request body");
    seen << cancelled << " cancelled, " << lost << " access lines";
    return cancelled == 4 && lost == 4;
  }));
  RawClient fifth(port_);
  ASSERT_TRUE(fifth.Send(formRequest(token, test)));
  ASSERT_TRUE(
      Eventually("the fifth test at the server", 10s, [&] { return silent->Connections() == 5; }));
  EXPECT_EQ(fifth.Received(), "");  // running, not refused
  fifth.Close();
}

// A client that closes its connection while its method waits has the wait cancelled: the
// only method thread is free again long before the method's own bound.
TEST_F(MethodThreads, AClientThatGoesAwayFreesItsMethodThread) {
  Start({"--method-threads", "1"});
  const std::string token = server_->token();
  const std::string never = dir_ / "never";
  RawClient gone(port_);
  ASSERT_TRUE(gone.connected());
  ASSERT_TRUE(gone.Send(formRequest(token, "api=Test.Host&version=1&method=wait&until=" + never)));
  ASSERT_TRUE(Eventually("the wait running", 10s, [&] { return Logged("waiting for " + never); }));
  // The method runs; a second request waits for the one thread.
  RawClient next(port_);
  ASSERT_TRUE(next.Send(formRequest(token, "api=Test.Host&version=1&method=echo&port=1")));
  gone.Close();
  ASSERT_TRUE(Eventually("the wait cancelled", 10s, [&] {
    return Logged("test module: the wait for " + never + " was cancelled");
  }));
  ASSERT_TRUE(Eventually("the waiting request answered", 10s, [&](std::ostream& seen) {
    seen << next.Received();
    return next.Received().find("{\"data\":{\"port\":1},\"success\":true}") != std::string::npos;
  }));
  EXPECT_TRUE(Eventually("the lost request's access line", 10s, [&] {
    const std::string log = server_->Log();
    const size_t line = log.find("POST /webapi/entry - Test.Host 1 wait, request body ");
    const size_t end = log.find('\n', line);
    if (line == std::string::npos || end == std::string::npos) return false;
    const std::string access = log.substr(line, end - line);
    const std::string lost = " (connection lost)";
    return access.find(" bytes, reply 0 bytes, ") != std::string::npos &&
           access.size() > lost.size() &&
           access.compare(access.size() - lost.size(), lost.size(), lost) == 0;
  })) << server_->Log();
}

// With the one method thread busy, a request waits for it past the header deadline (an idle
// connection opened after it is closed at that deadline meanwhile) and is then answered.
TEST_F(MethodThreads, ARequestWaitingForAMethodThreadOutlivesTheHeaderDeadline) {
  Start({"--method-threads", "1", "--header-deadline", "1"});
  const std::string token = server_->token();
  const std::string release = dir_ / "release";
  RawClient busy(port_);
  ASSERT_TRUE(
      busy.Send(formRequest(token, "api=Test.Host&version=1&method=wait&until=" + release)));
  ASSERT_TRUE(
      Eventually("the wait running", 10s, [&] { return Logged("waiting for " + release); }));
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.Send(formRequest(token, "api=Test.Host&version=1&method=echo&port=2")));
  // Read by the host, so it waits for the method thread and no longer for its headers.
  ASSERT_TRUE(Eventually("the waiting request read", 10s,
                         [&] { return ReadByServer(port_, waiting.LocalPort()); }));
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(Eventually("the idle connection closed at the header deadline", 15s,
                         [&] { return idle.ClosedByServer(); }));
  EXPECT_FALSE(waiting.ClosedByServer());
  EXPECT_EQ(waiting.Received(), "");
  vexotest::WriteFile(release, "");
  ASSERT_TRUE(Eventually("the waiting request answered", 15s, [&](std::ostream& seen) {
    seen << waiting.Received();
    return waiting.Received().find("{\"data\":{\"port\":2},\"success\":true}") != std::string::npos;
  }));
  // The two replies go out from the workers of their connections, in either order.
  EXPECT_TRUE(Eventually("the held request answered", 15s, [&](std::ostream& seen) {
    seen << busy.Received();
    return busy.Received().find("{\"data\":\"held\",\"success\":true}") != std::string::npos;
  }));
}

// With both method threads held, requests wait in line; the clients of every other one give
// up, and the threads are set free at once (before the watch's next look at the sockets):
// each request whose client is there runs and is answered, and none of the others runs,
// which the file they would have written and their access lines show.
TEST_F(MethodThreads, ARequestWhoseClientGaveUpWhileItWaitedNeverRuns) {
  Start({"--method-threads", "2"});
  const std::string token = server_->token();
  const std::string release = dir_ / "release";
  const std::string record = dir_ / "record";
  std::vector<std::unique_ptr<RawClient>> busy;
  ASSERT_NO_FATAL_FAILURE(HoldBothMethodThreads(token, release, &busy));
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> sources;
  // Every request is in the host (read to its end), so each waits for a method thread.
  ASSERT_NO_FATAL_FAILURE(SendFromClients(
      kClients, 10, "every request read by the host",
      [&](int i) {
        return formRequest(token, "api=Test.Host&version=1&method=record&path=" + record +
                                      "&value=" + std::to_string(i));
      },
      &clients, &sources));
  for (int i = 0; i < kClients; i += 2) clients[i]->Close();
  vexotest::WriteFile(release, "");
  for (int i = 1; i < kClients; i += 2) {
    EXPECT_TRUE(
        Eventually("client " + std::to_string(i) + " answered", 20s, [&](std::ostream& seen) {
          seen << clients[i]->Received();
          return clients[i]->Received().find("{\"data\":\"recorded\",\"success\":true}") !=
                 std::string::npos;
        }));
  }
  std::set<std::string> expected, ran;
  for (int i = 1; i < kClients; i += 2) expected.insert(std::to_string(i));
  std::istringstream lines(vexotest::ReadFile(record));
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(ran.insert(line).second) << line;
  EXPECT_EQ(ran, expected);
  for (int i = 0; i < kClients; i += 2) {
    const std::string access =
        "access " + sources[i] + " POST /webapi/entry - Test.Host 1 record, ";
    EXPECT_TRUE(Eventually("the access line of client " + std::to_string(i), 10s, [&] {
      return AccessLineSaysNotRun(access);
    })) << server_->Log();
  }
}

// The trial of a page user's lost "set": "set"s in parallel, each to a port of its own, wait
// for the method threads, which slow methods hold; the clients of half give up, and the
// threads are freed at once. Every "set" is either answered or never runs: the ones whose
// client gave up say so in their access lines, and the stored port is an answered one's.
TEST_F(MethodThreads, EverySetIsEitherAnsweredOrNotSaved) {
  const std::string settings = VEXO_ROOT "/etc/vexosyslog/client.conf";
  const bool hadSettings = vexotest::Exists(settings);
  const std::string saved = hadSettings ? vexotest::ReadFile(settings) : std::string();
  struct Restore {
    const std::string& settings;
    bool had;
    const std::string& saved;
    ~Restore() {
      vexotest::RunQuiet({VEXO_SYSLOGCTL_PROGRAM, "stop"}, 60);
      ::unlink(settings.c_str());
      if (had) vexotest::WriteFile(settings, saved);
    }
  } restore{settings, hadSettings, saved};
  ASSERT_EQ(vexotest::RunQuiet({VEXO_SYSLOGCTL_PROGRAM, "stop"}, 60), 0);
  Start({"--method-threads", "2"});
  const std::string token = server_->token();
  const std::string release = dir_ / "release";
  std::vector<std::unique_ptr<RawClient>> busy;
  ASSERT_NO_FATAL_FAILURE(HoldBothMethodThreads(token, release, &busy));
  constexpr int kClients = 12;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> sources;
  ASSERT_NO_FATAL_FAILURE(SendFromClients(
      kClients, 40, "every set read by the host",
      [&](int i) {
        return formRequest(
            token,
            "api=VEXO.Core.SyslogClient&version=1&method=set&enable=true&server=127.0.0.1&"
            "protocol=udp&port=" +
                std::to_string(20000 + i));
      },
      &clients, &sources));
  for (int i = 0; i < kClients; i += 2) clients[i]->Close();
  vexotest::WriteFile(release, "");
  std::set<std::string> answeredPorts;
  for (int i = 1; i < kClients; i += 2) {
    // Each "set" restarts forwarding, one after the other.
    EXPECT_TRUE(Eventually("set " + std::to_string(i) + " answered", 120s, [&](std::ostream& seen) {
      seen << clients[i]->Received();
      return clients[i]->Received().find("\"success\":") != std::string::npos;
    }));
    answeredPorts.insert(std::to_string(20000 + i));
  }
  for (int i = 0; i < kClients; i += 2) {
    const std::string access =
        "access " + sources[i] + " POST /webapi/entry - VEXO.Core.SyslogClient 1 set, ";
    EXPECT_TRUE(Eventually("the access line of set " + std::to_string(i), 20s, [&] {
      return AccessLineSaysNotRun(access);
    })) << server_->Log();
  }
  std::istringstream stored(vexotest::ReadFile(settings));
  std::string port;
  for (std::string line; std::getline(stored, line);) {
    if (line.rfind("port=", 0) == 0) port = line.substr(5);
  }
  EXPECT_EQ(answeredPorts.count(port), 1u) << "stored port " << port;
}

}  // namespace
