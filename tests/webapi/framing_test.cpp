// HTTP/1.1 framing of the host (RFC 9112), with raw bytes on a socket: the shapes that let a
// proxy in front and the host read one byte stream as different requests are refused with 400
// before any method runs, by libmicrohttpd or by the host, and the forms the RFC allows are
// served. The test module's "record" method appends a line to a file on every run, so the
// file shows which requests ran.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_rig.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

class HttpFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    vexotest::HostOptions options =
        vexotest::PrivateHost(dir_.path(), VEXO_TEST_HOST_PROGRAM, {VEXO_TEST_HOST_MODULE});
    options.webRoot = dir_.MakeDir("www");
    vexotest::WriteFile(dir_ / "www/index.html", "<p>page</p>\n");
    server_ = std::make_unique<vexotest::Host>(dir_.path(), options);
    ASSERT_TRUE(server_->Start());
    port_ = server_->port();
    token_ = server_->token();
  }
  void TearDown() override { EXPECT_EQ(server_->Stop(), 0) << server_->Log(); }

  // A JSON body that runs "record" with `value`.
  std::string recordBody(const std::string& value) const {
    return "{\"api\":\"Test.Host\",\"version\":1,\"method\":\"record\",\"params\":{\"path\":\"" +
           (dir_ / "runs") + "\",\"value\":\"" + value + "\"}}";
  }
  // The head of a POST to the entry up to `fields` (raw field lines, each with its line
  // end), then the blank line.
  std::string head(const std::string& fields, const std::string& version = "HTTP/1.1",
                   const std::string& target = "/webapi/entry") const {
    return "POST " + target + " " + version + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           token_ + "\r\nContent-Type: application/json\r\nConnection: close\r\n" + fields + "\r\n";
  }

  // Sends `bytes` on a new connection and reads until the host closes it (at most 10 s):
  // everything it sent back; `closed` says whether it did close it.
  std::string exchange(const std::string& bytes, bool* closed = nullptr) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    bool ended = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      char buf[4096];
      while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0) break;
        if (p.revents == 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ended = n <= 0;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    if (closed != nullptr) *closed = ended;
    return got;
  }

  vexotest::ScratchDir dir_;
  std::unique_ptr<vexotest::Host> server_;
  int port_ = 0;
  std::string token_;
};

// The status of the first reply in `reply`, 0 when there is none.
int statusOf(const std::string& reply) {
  return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

const std::string kNul(1, '\0');

std::string chunked(const std::string& body) {
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST_F(HttpFraming, AmbiguousRequestsAreRefusedBeforeAnyMethodRuns) {
  // Each row's body runs "record" with the row's name if it is read as one request; a
  // second request after it (smuggled) records "smuggled".
  struct Row {
    const char* what;
    std::string bytes;
    int status;
    bool runs;
  };
  std::vector<Row> rows;
  auto add = [&rows](const char* what, std::string bytes, int status) {
    rows.push_back({what, std::move(bytes), status, status == 200});
  };
  const std::string smuggled =
      "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(recordBody("smuggled").size()) + "\r\n\r\n" + recordBody("smuggled");
  auto body = [&](const char* what) { return recordBody(what); };
  auto length = [&](const char* what) { return std::to_string(body(what).size()); };
  auto both = [&](const char* what) { return body(what) + smuggled; };
  auto bothLength = [&](const char* what) { return std::to_string(both(what).size()); };

  add("one-length", head("Content-Length: " + length("one-length") + "\r\n") + body("one-length"),
      200);
  add("two-lengths",
      head("Content-Length: " + length("two-lengths") +
           "\r\nContent-Length: " + bothLength("two-lengths") + "\r\n") +
          both("two-lengths"),
      400);
  add("two-lengths-long-first",
      head("Content-Length: " + bothLength("two-lengths-long-first") +
           "\r\nContent-Length: " + length("two-lengths-long-first") + "\r\n") +
          both("two-lengths-long-first"),
      400);
  add("same-length-twice",
      head("Content-Length: " + length("same-length-twice") +
           "\r\nContent-Length: " + length("same-length-twice") + "\r\n") +
          body("same-length-twice"),
      400);
  add("length-list",
      head("Content-Length: " + length("length-list") + ", " + length("length-list") + "\r\n") +
          body("length-list"),
      400);
  add("length-with-sign",
      head("Content-Length: +" + length("length-with-sign") + "\r\n") + body("length-with-sign"),
      400);
  add("chunked", head("Transfer-Encoding: chunked\r\n") + chunked(body("chunked")), 200);
  add("length-and-chunked",
      head("Content-Length: " + length("length-and-chunked") +
           "\r\nTransfer-Encoding: chunked\r\n") +
          chunked(body("length-and-chunked")),
      400);
  add("chunked-and-length",
      head("Transfer-Encoding: chunked\r\nContent-Length: " + bothLength("chunked-and-length") +
           "\r\n") +
          chunked(body("chunked-and-length")) + smuggled,
      400);
  add("gzip-then-chunked",
      head("Transfer-Encoding: gzip, chunked\r\n") + chunked(body("gzip-then-chunked")), 400);
  add("chunked-twice",
      head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
          chunked(body("chunked-twice")),
      400);
  add("chunked-in-http-1.0",
      head("Transfer-Encoding: chunked\r\n", "HTTP/1.0") + chunked(body("chunked-in-http-1.0")),
      400);
  add("folded-line",
      head("X-Note: first\r\n second\r\nContent-Length: " + length("folded-line") + "\r\n") +
          body("folded-line"),
      400);
  add("folded-with-tab",
      head("X-Note: first\r\n\tsecond\r\nContent-Length: " + length("folded-with-tab") + "\r\n") +
          body("folded-with-tab"),
      400);
  add("folded-length",
      head("Content-Length:\r\n " + length("folded-length") + "\r\n") + body("folded-length"), 400);
  add("nul-in-a-value",
      head("X-Note: a" + kNul + "b\r\nContent-Length: " + length("nul-in-a-value") + "\r\n") +
          body("nul-in-a-value"),
      400);
  add("nul-in-the-length",
      head("Content-Length: " + length("nul-in-the-length") + kNul + "00\r\n") +
          body("nul-in-the-length"),
      400);
  add("nul-in-a-name",
      head("X-N" + kNul + "te: a\r\nContent-Length: " + length("nul-in-a-name") + "\r\n") +
          body("nul-in-a-name"),
      400);
  add("bare-cr-in-a-value",
      head("X-Note: a\rb\r\nContent-Length: " + length("bare-cr-in-a-value") + "\r\n") +
          body("bare-cr-in-a-value"),
      400);
  add("bare-cr-as-line-end",
      head("X-Note: a\rContent-Length: " + length("bare-cr-as-line-end") + "\r\n") +
          body("bare-cr-as-line-end"),
      400);
  add("control-byte",
      head("X-Note: a\x01z\r\nContent-Length: " + length("control-byte") + "\r\n") +
          body("control-byte"),
      400);
  add("space-before-colon",
      head("Content-Length : " + length("space-before-colon") + "\r\n") +
          body("space-before-colon"),
      400);
  add("host-twice",
      head("Host: 127.0.0.2\r\nContent-Length: " + length("host-twice") + "\r\n") +
          body("host-twice"),
      400);
  {
    std::string bytes = head("Content-Length: " + length("no-host") + "\r\n") + body("no-host");
    bytes.erase(bytes.find("Host: 127.0.0.1\r\n"), 17);
    add("no-host", bytes, 400);
    // HTTP/1.0 has no Host of its own.
    bytes = head("Content-Length: " + length("no-host-in-http-1.0") + "\r\n", "HTTP/1.0") +
            body("no-host-in-http-1.0");
    bytes.erase(bytes.find("Host: 127.0.0.1\r\n"), 17);
    add("no-host-in-http-1.0", bytes, 200);
  }
  add("control-byte-in-the-target",
      head("Content-Length: " + length("control-byte-in-the-target") + "\r\n", "HTTP/1.1",
           "/webapi/entry?a=\x01") +
          body("control-byte-in-the-target"),
      400);
  {
    // A line of whitespace and a name straight after the request line.
    std::string bytes = head("Content-Length: " + length("leading-whitespace") + "\r\n") +
                        body("leading-whitespace");
    bytes.insert(bytes.find("\r\n") + 2, " X-Note: a\r\n");
    add("leading-whitespace", bytes, 400);
  }
  // What RFC 9112 allows is served: no space after the colon, whitespace around a value, an
  // empty value, cookies, bare LF line ends.
  add("no-space-after-colon",
      head("X-Note:a\r\nContent-Length:" + length("no-space-after-colon") + "\r\n") +
          body("no-space-after-colon"),
      200);
  add("whitespace-around-a-value",
      head("X-Note: \t a b \t \r\nContent-Length: " + length("whitespace-around-a-value") +
           "\r\n") +
          body("whitespace-around-a-value"),
      200);
  add("empty-value",
      head("X-Note:\r\nContent-Length: " + length("empty-value") + "\r\n") + body("empty-value"),
      200);
  add("cookie",
      head("Cookie: a=1; b=2\r\nContent-Length: " + length("cookie") + "\r\n") + body("cookie"),
      200);
  {
    std::string bytes = head("Content-Length: " + length("bare-lf") + "\r\n");
    for (size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at)) {
      bytes.erase(at, 1);
    }
    add("bare-lf", bytes + body("bare-lf"), 200);
  }

  std::string ran;
  for (const Row& row : rows) {
    bool closed = false;
    const std::string reply = exchange(row.bytes, &closed);
    EXPECT_EQ(statusOf(reply), row.status) << row.what << "\n" << reply;
    EXPECT_TRUE(closed) << row.what << ": the host closes the connection after its reply";
    // A refused request gets no method's reply, nor does anything after it.
    EXPECT_EQ(reply.find("recorded") != std::string::npos, row.runs) << row.what << "\n" << reply;
    if (row.runs) ran += std::string(row.what) + "\n";
  }
  // The GET of a page goes through the same rule.
  EXPECT_EQ(statusOf(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
            200);
  EXPECT_EQ(statusOf(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a" + kNul +
                              "b\r\nConnection: close\r\n\r\n")),
            400);
  // Every exchange has ended with the host closing its connection, so every request that
  // ran has written its line: exactly the rows served, in order, and nothing smuggled.
  EXPECT_EQ(vexotest::ReadFile(dir_ / "runs"), ran) << server_->Log();
}

}  // namespace
