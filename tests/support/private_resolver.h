// Gives the test process its own resolver configuration: a private mount namespace in
// which a scratch hosts file, resolv.conf and nsswitch.conf ("hosts: files dns") are bound
// over the machine's. The real files are never written; the binding ends with the process.
// Needs root. The name server is a loopback address of the process's own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace vexotest {

// Names the private hosts file resolves. "localhost" is 127.0.0.1 only, where the test
// receivers listen; "v6first.vexo.test" resolves to ::1 first (the resolver's order puts ::1
// before 127.0.0.1 whatever the file's order).
constexpr char kHostsFile[] =
    "127.0.0.1 localhost\n"
    "::1 v6first.vexo.test\n"
    "127.0.0.1 v6first.vexo.test\n"
    "127.0.0.10 multi.vexo.test\n"
    "127.0.0.11 multi.vexo.test\n"
    "::1 multi.vexo.test\n"
    // A numeric "name" that the files backend would answer: what is no host name must be
    // refused before any lookup.
    "127.0.0.1 256.0.0.1\n";

class PrivateResolver {
 public:
  PrivateResolver() {
    if (geteuid() != 0) {
      error_ = "needs root for a private mount namespace";
      return;
    }
    // A loopback address of this process's own (tests in other processes share the network
    // namespace), which resolv.conf names as the only name server.
    // All 22 bits a pid can have go into it.
    const unsigned pid = static_cast<unsigned>(getpid());
    nameServer_ = "127." + std::to_string(64 + (pid >> 16)) + "." +
                  std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
    // The resolver would wait 30 s per try for a server that does not answer; the lookup's
    // own bound is what ends such a lookup.
    WriteFile(dir_ / "resolv.conf",
              "nameserver " + nameServer_ + "\noptions timeout:30 attempts:2\n");
    WriteFile(dir_ / "hosts", kHostsFile);
    WriteFile(dir_ / "nsswitch.conf", "hosts: files dns\n");
    if (unshare(CLONE_NEWNS) != 0) {
      error_ = "unshare(CLONE_NEWNS) failed";
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir_ / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) !=
            0) {
      error_ = "bind mount in the private namespace failed";
      return;
    }
    ready_ = true;
  }
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;
  ~PrivateResolver() { StopServer(); }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // DNS response codes a test server can answer every query with.
  static constexpr int kNxDomain = 3;
  static constexpr int kServFail = 2;
  static constexpr int kRefused = 5;

  // Binds a UDP socket to the name server's port 53 that receives queries and never
  // answers them. False when the address cannot be bound. Without a server, queries are
  // refused by the host (port unreachable).
  bool MakeServerSilent() { return Serve(-1); }
  // A name server that answers every query with `rcode` (and no records).
  bool MakeServerAnswer(int rcode) { return Serve(rcode); }
  // A name server that answers every IPv4 address query (type A) with `ipv4` and every
  // other query with no records, counting the address queries it answered.
  bool MakeServerAnswerAddress(const std::string& ipv4) {
    if (inet_pton(AF_INET, ipv4.c_str(), answerAddress_) != 1) return false;
    addressQueries_ = 0;
    return Serve(kAnswerAddress);
  }
  // The type A queries answered since MakeServerAnswerAddress.
  int AddressQueries() const { return addressQueries_.load(); }
  // No name server again.
  void RemoveServer() { StopServer(); }

 private:
  bool Serve(int rcode) {
    StopServer();
    server_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, nameServer_.c_str(), &address.sin_addr);
    if (server_ < 0 || bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      return false;
    }
    if (rcode >= 0) thread_ = std::thread([this, rcode] { Answer(rcode); });
    return true;
  }

  // Each query comes back as its own answer: the header marked a response with `rcode`.
  void Answer(int rcode) {
    struct pollfd p[2] = {{server_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(p, 2, 60000) > 0 && !(p[1].revents & POLLIN)) {
      unsigned char packet[1500];
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      ssize_t n =
          recvfrom(server_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n < 12) continue;
      packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // QR, opcode, RD
      packet[3] = static_cast<unsigned char>(0x80 | (rcode == kAnswerAddress ? 0 : rcode));  // RA
      size_t size = static_cast<size_t>(n);
      if (rcode == kAnswerAddress) size = WithAddress(packet, size);
      sendto(server_, packet, size, 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  // An answer to the one question after the header: the question kept (anything after it,
  // such as an EDNS record, dropped) and, for a type A question, one record with the address.
  size_t WithAddress(unsigned char* packet, size_t size) {
    size_t at = 12;
    while (at < size && packet[at] != 0) at += packet[at] + 1u;  // the question's name
    if (at + 5 > size) return size;
    const bool address = packet[at + 1] == 0 && packet[at + 2] == 1;
    size = at + 5;  // the name's end, type, class
    packet[6] = 0;
    packet[7] = address ? 1 : 0;  // answers
    packet[8] = packet[9] = 0;    // authority records
    packet[10] = packet[11] = 0;  // additional records
    if (!address) return size;
    ++addressQueries_;
    const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    memcpy(packet + size, record, sizeof record);
    memcpy(packet + size + sizeof record, answerAddress_, 4);
    return size + sizeof record + 4;
  }

  void StopServer() {
    if (thread_.joinable()) {
      if (write(stop_[1], "x", 1) != 1) {
      }
      thread_.join();
    }
    for (int* fd : {&server_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  ScratchDir dir_;
  std::string nameServer_;
  bool ready_ = false;
  std::string error_;
  static constexpr int kAnswerAddress = 256;  // not a response code: answer with an address
  unsigned char answerAddress_[4] = {};
  std::atomic<int> addressQueries_{0};
  int server_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vexotest
