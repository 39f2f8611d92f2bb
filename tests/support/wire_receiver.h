// Syslog receivers of our own for interoperability tests, written to the letter of the
// framing and record RFCs rather than to rsyslog's tolerance: a line-framed receiver (what
// BSD receivers over TCP and TLS read: one record per LF) and an octet-counting one (RFC
// 6587/5425, a malformed frame drops the connection), on UDP, TCP or TLS over a loopback
// address with an OS-chosen port, each keeping the bytes as they arrive; a raw one that only
// keeps the bytes and a silent one that takes connections and never reads (a server that
// hangs); and strict parsers of RFC 5424 and BSD (RFC 3164) records.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexotest {

enum class WireTransport { Udp, Tcp, Tls };
// How a stream is cut into records (a UDP datagram is always one record); Raw cuts none,
// Silent reads nothing.
enum class WireFraming { Lines, OctetCounted, Raw, Silent };

class WireReceiver {
 public:
  // For TLS: the server's certificate and key (PEM files).
  WireReceiver(WireTransport transport, WireFraming framing, std::string certFile = "",
               std::string keyFile = "");
  WireReceiver(const WireReceiver&) = delete;
  WireReceiver& operator=(const WireReceiver&) = delete;
  ~WireReceiver();

  // The loopback address to listen on: "127.0.0.1" (the default) or "::1".
  void SetAddress(std::string address) { address_ = std::move(address); }
  // Listens on the address and an OS-chosen port; false with error() set.
  bool Start();
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // The records received so far, whole (without their framing), in arrival order.
  std::vector<std::string> Records() const;
  // Every byte received so far, as it arrived (streams' reads and datagrams in their order).
  std::string Bytes() const;
  // The connections taken so far, and those whose peer has closed its end.
  size_t Connections() const;
  size_t StreamsEnded() const;
  // Framing faults: a stream that ended inside a line or a frame, a frame that is not
  // "LEN SP", a TLS handshake that failed.
  std::vector<std::string> Faults() const;
  // Waits until at least `count` records arrived, at most `timeoutMs`; a failure says how
  // many did.
  ::testing::AssertionResult WaitForRecords(size_t count, int timeoutMs) const;

 private:
  void acceptLoop();
  void readStream(int fd);
  void readDatagrams();
  void add(std::vector<std::string>* list, const std::string& text);
  // Cuts the records out of `buffer`; false on a framing fault (said in `fault`).
  bool cut(std::string* buffer, std::string* fault);

  WireTransport transport_;
  WireFraming framing_;
  std::string certFile_, keyFile_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  std::string address_ = "127.0.0.1";
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> readers_;
  std::vector<int> streams_;
  std::vector<std::string> records_, faults_;
  std::string bytes_;
  size_t ended_ = 0;
};

// The fields of an RFC 5424 record (NILVALUE fields hold "-").
struct Rfc5424Record {
  int pri = -1;
  std::string timestamp, hostname, appName, procid, msgid, structuredData, msg;
};
// Parses `record` as RFC 5424's grammar demands (section 6): false with the first fault.
bool ParseRfc5424(const std::string& record, Rfc5424Record* out, std::string* fault);

// The fields of a BSD record "<PRI>Mmm dd hh:mm:ss HOSTNAME TAG[PID]: MSG" (RFC 3164 4.1;
// the blank after the colon separates, it is not MSG's).
struct BsdRecord {
  int pri = -1;
  std::string timestamp, hostname, tag, procid, msg;
};
bool ParseBsd(const std::string& record, BsdRecord* out, std::string* fault);

}  // namespace vexotest
