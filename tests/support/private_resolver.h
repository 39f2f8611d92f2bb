// Gives the test process its own resolver configuration: a private mount namespace in
// which a scratch hosts file and resolv.conf are bound over /etc/hosts and /etc/resolv.conf.
// The real files are never written; the binding ends with the process. Needs root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"

namespace vexotest {

// Names the private hosts file resolves.
constexpr char kHostsFile[] =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "127.0.0.10 multi.vexo.test\n"
    "127.0.0.11 multi.vexo.test\n"
    "::1 multi.vexo.test\n";

class PrivateResolver {
 public:
  PrivateResolver() {
    if (geteuid() != 0) {
      error_ = "needs root for a private mount namespace";
      return;
    }
    // A loopback address of this process's own (tests in other processes share the network
    // namespace), which resolv.conf names as the only name server.
    const pid_t pid = getpid();
    nameServer_ =
        "127.83." + std::to_string((pid / 250) % 250 + 2) + "." + std::to_string(pid % 250 + 2);
    // The resolver would wait 30 s per try for a server that does not answer; the lookup's
    // own bound is what ends such a lookup.
    WriteFile(dir_ / "resolv.conf",
              "nameserver " + nameServer_ + "\noptions timeout:30 attempts:2\n");
    WriteFile(dir_ / "hosts", kHostsFile);
    if (unshare(CLONE_NEWNS) != 0) {
      error_ = "unshare(CLONE_NEWNS) failed";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      error_ = "bind mount in the private namespace failed";
      return;
    }
    ready_ = true;
  }
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;
  ~PrivateResolver() {
    if (silent_ >= 0) close(silent_);
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // Binds a UDP socket to the name server's port 53 that receives queries and never
  // answers them. False when the address cannot be bound.
  bool MakeServerSilent() {
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, nameServer_.c_str(), &address.sin_addr);
    return silent_ >= 0 &&
           bind(silent_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  ScratchDir dir_;
  std::string nameServer_;
  bool ready_ = false;
  std::string error_;
  int silent_ = -1;
};

}  // namespace vexotest
