// Syslog receivers of our own and strict record parsers: wire_receiver.h.
#include "wire_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "eventually.h"

namespace vexotest {

// Receives syslog traffic over UDP, TCP or TLS, keeps it for a test to inspect, and parses single
// records strictly. Start() binds the socket and launches one thread, which either reads datagrams
// or accepts streams and gives each non-silent stream a reader thread. A reader appends what
// arrives to its own buffer, and cut() moves complete records from there into the shared list.
// Records, bytes, faults and the stream list are shared under mutex_, and the accessors return
// copies or counts taken under it. The parsers at the end are independent of the receiver: they
// walk one record with a Cursor and stop at the first fault.
WireReceiver::WireReceiver(WireTransport transport, WireFraming framing, std::string certFile,
                           std::string keyFile)
    : transport_(transport),
      framing_(framing),
      certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)) {}

// The order matters. Once the acceptor is joined, no stream or reader can be added, so the lists
// below are final. Descriptors are closed only after the readers are joined, so that no reader can
// use a number the system has already given to another file.
WireReceiver::~WireReceiver() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the readers' blocking reads.
    for (int fd : streams_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without mutex_ held: a reader takes that lock to store its last data and to count its
  // end, so holding it here would deadlock.
  for (std::thread& reader : readers_) reader.join();
  for (int fd : streams_) close(fd);
  if (fd_ >= 0) close(fd_);
}

bool WireReceiver::Start() {
  // The context is made before any thread starts. Readers take a non-null tls_ as the sign that
  // they must do a handshake.
  if (transport_ == WireTransport::Tls) {
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "cannot load the TLS certificate and key";
      return false;
    }
  }
  const bool udp = transport_ == WireTransport::Udp;
  // Zeroed storage large enough for either address family. The port stays 0, which makes bind()
  // let the system choose one.
  sockaddr_storage addr{};
  auto* four = reinterpret_cast<sockaddr_in*>(&addr);
  auto* six = reinterpret_cast<sockaddr_in6*>(&addr);
  socklen_t length = 0;
  if (inet_pton(AF_INET, address_.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    length = sizeof *four;
  } else if (inet_pton(AF_INET6, address_.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    length = sizeof *six;
  } else {
    error_ = "not a numeric address: " + address_;
    return false;
  }
  fd_ = socket(addr.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  // getsockname() overwrites addr with the bound address, which is where the chosen port comes
  // from. The steps short-circuit, so errno still belongs to the one that failed when the message
  // is built.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      (!udp && listen(fd_, 16) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    error_ = "cannot listen on " + address_ + ": " + strerror(errno);
    return false;
  }
  port_ = ntohs(addr.ss_family == AF_INET6 ? six->sin6_port : four->sin_port);
  // Started last, so the thread finds the socket, the port and the TLS context already set and can
  // read them without the lock.
  acceptor_ = std::thread(udp ? &WireReceiver::readDatagrams : &WireReceiver::acceptLoop, this);
  return true;
}

// Takes mutex_ itself, so a caller must not hold it: the mutex is not recursive.
void WireReceiver::add(std::vector<std::string>* list, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  list->push_back(text);
}

std::vector<std::string> WireReceiver::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::string WireReceiver::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

// A stream stays in the list after it ends, until the destructor, so this is a running total and
// not the number open now.
size_t WireReceiver::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

size_t WireReceiver::StreamsEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

std::vector<std::string> WireReceiver::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

::testing::AssertionResult WireReceiver::WaitForRecords(size_t count, int timeoutMs) const {
  // Each check goes through Records(), which holds the lock just for its copy, so readers can go
  // on adding records between checks.
  return Eventually(std::to_string(count) + " records", std::chrono::milliseconds(timeoutMs),
                    [&](std::ostream& seen) {
                      const size_t received = Records().size();
                      seen << received << " received";
                      return received >= count;
                    });
}

void WireReceiver::readDatagrams() {
  // Large enough for the biggest UDP payload, so no datagram is truncated.
  char buffer[65536];
  while (!stopping_) {
    pollfd p = {fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for this thread: with no traffic,
    // stopping_ is looked at again after each timeout.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // An empty datagram gives 0 here and leaves no record.
    if (n <= 0) continue;
    const std::string datagram(buffer, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += datagram;
    if (framing_ != WireFraming::Raw) records_.push_back(datagram);
  }
}

void WireReceiver::acceptLoop() {
  while (!stopping_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    // The accepted socket is blocking, so its reader sleeps in read() until data comes or the
    // destructor shuts the stream down.
    int stream = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stream < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(stream);
    // A silent server holds the connection and never reads it.
    if (framing_ != WireFraming::Silent) {
      readers_.emplace_back(&WireReceiver::readStream, this, stream);
    }
  }
}

// Takes as many whole records as the buffer holds and leaves the incomplete rest for the next
// read. With octet counting, "5 hello3 a" yields "hello" and leaves "3 a", which waits for two
// more bytes.
bool WireReceiver::cut(std::string* buffer, std::string* fault) {
  if (framing_ == WireFraming::Raw) {
    // Emptied so that the end of the stream does not look like a record broken off.
    buffer->clear();
    return true;
  }
  for (;;) {
    if (framing_ == WireFraming::Lines) {
      size_t end = buffer->find('\n');
      if (end == std::string::npos) return true;
      add(&records_, buffer->substr(0, end));
      buffer->erase(0, end + 1);
      continue;
    }
    // MSG-LEN SP SYSLOG-MSG, MSG-LEN = NONZERO-DIGIT *DIGIT
    if (buffer->empty()) return true;
    // A leading zero is refused, and so is a line feed between frames.
    if ((*buffer)[0] < '1' || (*buffer)[0] > '9') {
      *fault = "not an octet count: " + buffer->substr(0, 24);
      return false;
    }
    size_t digits = 1;
    while (digits < buffer->size() && isdigit(static_cast<unsigned char>((*buffer)[digits]))) {
      ++digits;
    }
    // Nine digits fit any unsigned long, so the conversion below cannot overflow. Testing this
    // before the wait for more input also stops an endless run of digits from being buffered.
    if (digits > 9) {
      *fault = "octet count too long: " + buffer->substr(0, 24);
      return false;
    }
    if (digits == buffer->size()) return true;  // the count goes on in the next read
    if ((*buffer)[digits] != ' ') {
      *fault = "no blank after the octet count: " + buffer->substr(0, 24);
      return false;
    }
    size_t length = std::stoul(buffer->substr(0, digits));
    // The frame is the digits, one blank and the message: "5 hello" needs 1 + 1 + 5 = 7 bytes.
    if (buffer->size() < digits + 1 + length) return true;
    add(&records_, buffer->substr(digits + 1, length));
    buffer->erase(0, digits + 1 + length);
  }
}

void WireReceiver::readStream(int fd) {
  // Freed on every return. SSL_free leaves the descriptor open, since SSL_set_fd does not hand
  // over its ownership; the destructor closes it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      // When stopping, the destructor's shutdown may be what broke the handshake, so it is not
      // recorded as a fault.
      if (!stopping_) add(&faults_, "TLS handshake failed");
      return;
    }
  }
  std::string buffer, fault;
  char chunk[16384];
  for (;;) {
    int n = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk)
                : static_cast<int>(read(fd, chunk, sizeof chunk));
    if (n <= 0) break;
    {
      // The lock ends with this block because cut() stores records through add(), which locks
      // again. The bytes are kept before cutting, so Bytes() also shows input that turns out
      // malformed.
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.append(chunk, static_cast<size_t>(n));
    }
    buffer.append(chunk, static_cast<size_t>(n));
    if (!cut(&buffer, &fault)) {
      add(&faults_, fault);  // a strict receiver drops the connection
      return;
    }
  }
  if (!buffer.empty() && !stopping_) {
    add(&faults_, "stream ended inside a record: " + buffer.substr(0, 40));
  }
  // Counted after the last fault is stored, so once StreamsEnded() includes a stream, its records
  // and faults are in place.
  std::lock_guard<std::mutex> lock(mutex_);
  ++ended_;
}

namespace {

// A cursor over a record for the parsers.
struct Cursor {
  // A reference, so the record must outlive the cursor.
  const std::string& text;
  size_t at = 0;
  std::string* fault;

  // Returns false in every case, so that a parser can report and give up in one return statement.
  bool failWith(const std::string& what) {
    *fault = what + " at byte " + std::to_string(at) + " of \"" + text + "\"";
    return false;
  }
  bool literal(char c, const char* what) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return failWith(std::string("expected ") + what);
  }
  // 1 to `max` printable US-ASCII characters (33 to 126) up to the next blank.
  bool printable(size_t max, const char* what, std::string* out) {
    size_t start = at;
    while (at < text.size() && text[at] >= 33 && text[at] <= 126) ++at;
    if (at == start || at - start > max) return failWith(std::string("bad ") + what);
    out->assign(text, start, at - start);
    return true;
  }
  bool pri(int* out) {
    if (!literal('<', "'<'")) return false;
    size_t start = at;
    // Reads up to four digits, one more than is valid, so that "<1234>" is reported as a bad PRI
    // and not as a missing '>'.
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && at - start < 4) {
      ++at;
    }
    std::string digits = text.substr(start, at - start);
    // 191 is facility 23 * 8 + severity 7. The length tests come first, so stoi never sees an
    // empty or overlong string. "0" passes and "013" does not.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
        std::stoi(digits) > 191) {
      return failWith("bad PRI");
    }
    *out = std::stoi(digits);
    return literal('>', "'>'");
  }
};

bool digitsAt(const std::string& s, size_t at, size_t count) {
  if (at + count > s.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// FULL-DATE "T" FULL-TIME (RFC 5424 6.2.3): YYYY-MM-DDThh:mm:ss[.1-6 digits](Z|+hh:mm|-hh:mm)
bool rfc3339(const std::string& s) {
  // The shortest form, ending in "Z", has 20 characters, so the length test also makes the read of
  // s[19] below valid.
  if (s.size() < 20 || !digitsAt(s, 0, 4) || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || s[10] != 'T' || !digitsAt(s, 11, 2) || s[13] != ':' ||
      !digitsAt(s, 14, 2) || s[16] != ':' || !digitsAt(s, 17, 2)) {
    return false;
  }
  size_t at = 19;
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start || at - start > 6) return false;
  }
  if (at < s.size() && s[at] == 'Z') return at + 1 == s.size();
  // An offset must be exactly the last six characters: in "2024-01-02T03:04:05.123+02:00" the sign
  // is at 23, and 23 + 6 is the length, 29. The length test comes first and guards the indexing.
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digitsAt(s, at + 1, 2) &&
         s[at + 3] == ':' && digitsAt(s, at + 4, 2);
}

// SD-NAME: 1 to 32 printable characters except '=', blank, ']' and '"'.
bool sdName(Cursor* c) {
  size_t start = c->at;
  while (c->at < c->text.size()) {
    char ch = c->text[c->at];
    if (ch < 33 || ch > 126 || ch == '=' || ch == ']' || ch == '"') break;
    ++c->at;
  }
  return c->at > start && c->at - start <= 32;
}

bool structuredData(Cursor* c, std::string* out) {
  size_t start = c->at;
  if (c->at < c->text.size() && c->text[c->at] == '-') {
    ++c->at;
    *out = "-";
    return true;
  }
  if (c->at >= c->text.size() || c->text[c->at] != '[') return c->failWith("bad STRUCTURED-DATA");
  // Elements follow each other directly, as in [a x="1"][b]; a blank after ']' ends the field.
  while (c->at < c->text.size() && c->text[c->at] == '[') {
    ++c->at;
    if (!sdName(c)) return c->failWith("bad SD-ID");
    while (c->at < c->text.size() && c->text[c->at] == ' ') {
      ++c->at;
      if (!sdName(c) || !c->literal('=', "'='") || !c->literal('"', "'\"'")) return false;
      while (c->at < c->text.size() && c->text[c->at] != '"') {
        // Steps over the escaped character too, so the quote in "x\"y" does not end the value. A
        // backslash at the very end moves the cursor past the text, which literal() then rejects
        // by its bounds test.
        if (c->text[c->at] == '\\') ++c->at;
        ++c->at;
      }
      if (!c->literal('"', "closing '\"'")) return false;
    }
    if (!c->literal(']', "']'")) return false;
  }
  // Kept as written, with brackets and escapes.
  out->assign(c->text, start, c->at - start);
  return true;
}

}  // namespace

bool ParseRfc5424(const std::string& record, Rfc5424Record* out, std::string* fault) {
  Cursor c{record, 0, fault};
  if (!c.pri(&out->pri) || !c.literal('1', "VERSION 1") || !c.literal(' ', "SP after VERSION")) {
    return false;
  }
  if (!c.printable(64, "TIMESTAMP", &out->timestamp)) return false;
  if (out->timestamp != "-" && !rfc3339(out->timestamp)) return c.failWith("bad TIMESTAMP");
  if (!c.literal(' ', "SP") || !c.printable(255, "HOSTNAME", &out->hostname) ||
      !c.literal(' ', "SP") || !c.printable(48, "APP-NAME", &out->appName) ||
      !c.literal(' ', "SP") || !c.printable(128, "PROCID", &out->procid) || !c.literal(' ', "SP") ||
      !c.printable(32, "MSGID", &out->msgid) || !c.literal(' ', "SP") ||
      !structuredData(&c, &out->structuredData)) {
    return false;
  }
  // Cleared because the caller may reuse the struct; a record that ends after STRUCTURED-DATA is
  // valid and has no MSG.
  out->msg.clear();
  if (c.at == record.size()) return true;
  if (!c.literal(' ', "SP before MSG")) return false;
  out->msg = record.substr(c.at);
  return true;
}

bool ParseBsd(const std::string& record, BsdRecord* out, std::string* fault) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Cursor c{record, 0, fault};
  if (!c.pri(&out->pri)) return false;
  // Mmm dd hh:mm:ss, the day padded with a blank
  const std::string stamp = record.substr(c.at, 15);
  bool month = false;
  for (const char* m : kMonths) month = month || stamp.compare(0, 3, m) == 0;
  // The length is tested first, since substr returns less than 15 characters for a short record
  // and the indexes below rely on all of them.
  if (stamp.size() != 15 || !month || stamp[3] != ' ' ||
      !(stamp[4] == ' ' || isdigit(static_cast<unsigned char>(stamp[4]))) ||
      !isdigit(static_cast<unsigned char>(stamp[5])) || stamp[6] != ' ' || !digitsAt(stamp, 7, 2) ||
      stamp[9] != ':' || !digitsAt(stamp, 10, 2) || stamp[12] != ':' || !digitsAt(stamp, 13, 2)) {
    return c.failWith("bad TIMESTAMP");
  }
  out->timestamp = stamp;
  c.at += 15;
  if (!c.literal(' ', "SP") || !c.printable(255, "HOSTNAME", &out->hostname) ||
      !c.literal(' ', "SP")) {
    return false;
  }
  // TAG: at most 32 alphanumeric characters (and the usual '-', '_', '.', '/'), then an
  // optional [PID], then ':' and the blank.
  size_t start = c.at;
  // Stops at '[' or ':'. For "<13>Feb  5 17:32:18 host su[42]: hi" the tag is "su", the procid
  // "42" and the message "hi".
  while (c.at < record.size() && (isalnum(static_cast<unsigned char>(record[c.at])) ||
                                  strchr("-_./", record[c.at]) != nullptr)) {
    ++c.at;
  }
  if (c.at == start || c.at - start > 32) return c.failWith("bad TAG");
  out->tag = record.substr(start, c.at - start);
  // Stays empty when the record has no [PID], even if the struct held one from an earlier parse.
  out->procid.clear();
  if (c.at < record.size() && record[c.at] == '[') {
    size_t pid = ++c.at;
    while (c.at < record.size() && isdigit(static_cast<unsigned char>(record[c.at]))) ++c.at;
    if (c.at == pid) return c.failWith("bad PID");
    out->procid = record.substr(pid, c.at - pid);
    if (!c.literal(']', "']'")) return false;
  }
  if (!c.literal(':', "':' after TAG") || !c.literal(' ', "SP after TAG")) return false;
  out->msg = record.substr(c.at);
  return true;
}

}  // namespace vexotest
