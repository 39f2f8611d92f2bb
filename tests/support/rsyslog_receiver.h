// A real rsyslogd receiving on 127.0.0.1 for tests (UDP, TCP, or TCP with TLS), on a port
// the OS chooses, writing each record it receives to a file in a parseable form. It is
// started and stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexotest {

enum class ReceiverTransport { Udp, Tcp, Tls };

// The server side of TLS: its certificate and key, and the CA that signed it.
struct ReceiverTls {
  std::string caFile, certFile, keyFile;
};

// One received record as the receiver parsed it.
struct ReceivedRecord {
  std::string hostname, program, severity;  // severity as rsyslog's word ("err")
  std::string protocolVersion;              // "1" for RFC 5424 records, "0" for BSD ones
  std::string msg, raw;
};

class RsyslogReceiver {
 public:
  // `dir`: a private directory for the receiver's files.
  RsyslogReceiver(std::string dir, ReceiverTransport transport, ReceiverTls tls = {});
  RsyslogReceiver(const RsyslogReceiver&) = delete;
  RsyslogReceiver& operator=(const RsyslogReceiver&) = delete;
  ~RsyslogReceiver();

  // Starts on `port` (0: the OS chooses) and returns once the port is known (bounded).
  bool Start(int port = 0);
  // Stops the instance by its pid; true once it is gone.
  bool Stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything received so far (across restarts), in arrival order.
  std::vector<ReceivedRecord> Records() const;
  // Polls until at least `count` records arrived or `timeoutMs` passed.
  bool WaitForRecords(size_t count, int timeoutMs) const;
  // The receiver's own messages, such as a refused TLS handshake.
  std::string InternalLog() const;
  // Why the last Start failed, for test messages.
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  ReceiverTransport transport_;
  ReceiverTls tls_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string error_;
};

// True while `pid` exists and is not a zombie.
bool ProcessAlive(pid_t pid);

}  // namespace vexotest
