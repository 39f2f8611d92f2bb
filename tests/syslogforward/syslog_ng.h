// Debian's syslog-ng as a receiver of the forwarding tests, unpacked into the build tree by
// scripts/unpack-syslog-ng (SYSLOG_NG_DIR); the tests skip with its reason when it is not.
// Over TCP, or TLS with its own certificate (and a client certificate it requires, when given).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "eventually.h"

namespace vexotest {

// A TCP port on 127.0.0.1 that nothing listens on now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

// The receiver's TLS: its certificate and key, and the CA whose client certificate it
// requires (empty: none asked for).
struct SyslogNgTls {
  std::string certFile, keyFile, clientCaFile;
};

// Debian's syslog-ng as a receiver, in UTC (so that a BSD time stamp, which has no zone,
// reads as UTC), writing what it parsed of each record as one line:
// "FACILITY PRI HOST ISODATE PROGRAM MSG", the time stamp with its offset as received, or as
// `line` (syslog-ng's template language) has it.
class SyslogNg {
 public:
  // On `port` (0: one that nothing listens on now); over TLS with `tls`.
  SyslogNg(const std::string& dir, bool ietf,
           const std::string& line = "$FACILITY $PRI $HOST $ISODATE $PROGRAM $MSG\\n", int port = 0,
           const SyslogNgTls* tls = nullptr)
      : dir_(dir), port_(port != 0 ? port : FreePort()) {
    const std::string root = std::string(SYSLOG_NG_DIR) + "/root";
    std::string transport = "transport(\"tcp\")";
    if (tls != nullptr) {
      transport = "transport(\"tls\") tls(key-file(\"" + tls->keyFile + "\") cert-file(\"" +
                  tls->certFile + "\") " +
                  (tls->clientCaFile.empty()
                       ? std::string("peer-verify(optional-untrusted)")
                       : "ca-file(\"" + tls->clientCaFile + "\") peer-verify(required-trusted)") +
                  ")";
    }
    std::ofstream conf(dir_ + "/syslog-ng.conf");
    conf << "@version: 3.38\n"
         << "options { keep-hostname(yes); keep-timestamp(yes); frac-digits(6); };\n"
         << "source s { " << (ietf ? "syslog" : "network") << "(ip(\"127.0.0.1\") port(" << port_
         << ") " << transport << "); };\n"
         << "destination d { file(\"" << dir_ << "/records\" template(\"" << line << "\")); };\n"
         << "log { source(s); destination(d); };\n";
    conf.close();
    child_ = std::make_unique<vexotest::Child>(
        std::vector<std::string>{
            "/usr/bin/env",
            "LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu:" + root + "/usr/lib/syslog-ng",
            "TZ=UTC", root + "/usr/sbin/syslog-ng", "-F", "--no-caps", "-f",
            dir_ + "/syslog-ng.conf", "--module-path=" + root + "/usr/lib/syslog-ng/3.38", "-R",
            dir_ + "/persist", "-p", dir_ + "/pid", "-c", dir_ + "/ctl"},
        dir_);
  }
  SyslogNg(const SyslogNg&) = delete;
  SyslogNg& operator=(const SyslogNg&) = delete;
  ~SyslogNg() {
    child_->Signal(SIGTERM);
    child_->Wait(10);
  }

  int port() const { return port_; }
  ::testing::AssertionResult Listening() {
    return vexotest::Eventually("syslog-ng listening on port " + std::to_string(port_),
                                std::chrono::seconds(20), [&](std::ostream& seen) {
                                  seen << child_->Err();
                                  return !child_->Exited() && Accepts(port_);
                                });
  }
  // The lines it wrote so far.
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ + "/records");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // What it said on its standard error (TLS refusals among it).
  std::string Err() const { return child_->Err(); }
  // The one line it wrote for the record.
  ::testing::AssertionResult Line(std::string* line) {
    return vexotest::EventuallyLine(dir_ + "/records", line, std::chrono::seconds(20));
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<vexotest::Child> child_;
};

inline std::string SyslogNgUnavailable() {
  const std::string root = std::string(SYSLOG_NG_DIR) + "/root/usr/sbin/syslog-ng";
  if (access(root.c_str(), X_OK) == 0) return "";
  std::ifstream why(std::string(SYSLOG_NG_DIR) + "/unavailable");
  std::string reason;
  std::getline(why, reason);
  return "Debian's syslog-ng is not unpacked in " + std::string(SYSLOG_NG_DIR) + ": " +
         (reason.empty() ? "scripts/unpack-syslog-ng did not run" : reason);
}

}  // namespace vexotest
