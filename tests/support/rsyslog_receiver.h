// A real rsyslogd receiving on 127.0.0.1 for tests (UDP, TCP, TCP with TLS, or RELP with
// Debian's imrelp, plain or over TLS), on a port
// the OS chooses, writing each record it receives, parsed, to a file that the test reads as
// it grows (each byte once). It runs in the foreground as this process's child and is
// stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexotest {

enum class ReceiverTransport { Udp, Tcp, Tls, Relp, RelpTls };

// Whether rsyslogd's RELP input (Debian's rsyslog-relp) is installed; `why` says where it
// was looked for when it is not.
bool ImrelpInstalled(std::string* why = nullptr);

// The server side of TLS: its certificate and key, the CA that signed it (which also
// verifies client certificates), and whether a client certificate is required (mutual TLS).
struct ReceiverTls {
  std::string caFile, certFile, keyFile;
  bool requireClientCert = false;
};

// One received record as the receiver parsed it (rsyslog's property names in comments).
struct ReceivedRecord {
  std::string hostname;         // hostname
  std::string program;          // programname
  std::string severity;         // syslogseverity-text, e.g. "notice"
  std::string protocolVersion;  // protocol-version: "1" for RFC 5424 records, "0" for BSD ones
  std::string msg;              // msg
  std::string raw;              // rawmsg
  std::string appName;          // app-name
  std::string tag;              // syslogtag
  std::string facility;         // syslogfacility-text, e.g. "user"
  std::string procid, msgid;    // procid, msgid ("-" when absent)
  std::string timestamp;        // timereported, RFC 3339
};

// What the receiver keeps of each record: every field above, or (for floods of numbered
// records, which rsyslogd then writes and the test reads faster) the program and the message.
enum class ReceiverFields { All, ProgramAndMsg };

class RsyslogReceiver {
 public:
  // `dir`: an existing private directory for the receiver's files.
  RsyslogReceiver(std::string dir, ReceiverTransport transport, ReceiverTls tls = {},
                  ReceiverFields fields = ReceiverFields::All);
  RsyslogReceiver(const RsyslogReceiver&) = delete;
  RsyslogReceiver& operator=(const RsyslogReceiver&) = delete;
  ~RsyslogReceiver();

  // The IPv4 loopback address to listen on (default 127.0.0.1). A test that stops and
  // restarts its receiver on the same port takes an address of its own
  // (ProcessLoopbackAddress), so that no other test's OS-chosen port can be that port.
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& address() const { return address_; }
  // Starts on `port` (0: the OS chooses) and returns once the port is known (bounded, 10 s).
  bool Start(int port = 0);
  // Stops the instance by its pid (SIGTERM, then SIGKILL after 5 s); true once it is gone.
  bool Stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything received so far (across restarts), in arrival order, from the `from`th on.
  std::vector<ReceivedRecord> Records(size_t from = 0) const;
  // How many records were received so far.
  size_t Count() const;
  // Waits until at least `count` records arrived, at most `timeoutMs`; a failure says how
  // many did.
  ::testing::AssertionResult WaitForRecords(size_t count, int timeoutMs) const;
  // Why the last Start failed, or what rsyslogd said about itself (for test messages).
  const std::string& error() const { return error_; }
  // rsyslogd's own messages (TLS errors among them) and its standard output and error.
  std::string Diagnostics() const;

 private:
  // Parses what the file gained since the last call (whole lines only).
  void readNew() const;

  std::string dir_;
  ReceiverTransport transport_;
  ReceiverTls tls_;
  ReceiverFields fields_;
  mutable std::mutex mutex_;
  mutable std::vector<ReceivedRecord> records_;
  mutable size_t read_ = 0;  // bytes of the file parsed into records_
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = 0;
  std::string error_;
};

// A loopback address of this test process's own: 127.(128 + (pid >> 16)).(pid >> 8).pid.
std::string ProcessLoopbackAddress();

// True while `pid` exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// Certificates for tests, made with the openssl command line (never the system's openssl
// configuration). Each writes `dir`/`name`.crt and `dir`/`name`.key.

// A self-signed CA with subject CN=`cn`.
bool MakeTestCA(const std::string& dir, const std::string& name, const std::string& cn);

struct CertProfile {
  std::string cn = "localhost";
  std::vector<std::string> san;  // subjectAltName entries, e.g. "DNS:localhost", "IP:127.0.0.1"
  int days = 2;                  // negative: already expired
};
// A certificate signed by the CA `dir`/`caName`.crt.
bool MakeTestCert(const std::string& dir, const std::string& name, const std::string& caName,
                  const CertProfile& profile);
// Links `caFile` into `hashDir` under its subject hash ("<hash>.0"), the layout that a CA
// directory for SSL_CTX_load_verify_locations has.
bool LinkCAByHash(const std::string& caFile, const std::string& hashDir);

}  // namespace vexotest
