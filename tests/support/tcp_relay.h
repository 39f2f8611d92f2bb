// A TCP relay on loopback for tests: each connection it takes is joined to a new connection
// to its target, and the bytes are passed on both ways as they come. Cut() breaks every
// joined connection at once, both ends reset and whatever the relay held dropped, as a
// network that loses a connection does; the relay takes new connections after it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexotest {

class TcpRelay {
 public:
  // Relays to `targetPort` on `targetAddress`.
  TcpRelay(std::string targetAddress, int targetPort);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay();

  // Listens on 127.0.0.1 and an OS-chosen port; false with error() set.
  bool Start();
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Resets both ends of every joined connection; how many were cut.
  size_t Cut();
  // The connections taken so far.
  size_t Connections() const { return taken_.load(); }

 private:
  void run();

  std::string targetAddress_;
  int targetPort_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe that wakes the relay's thread for a cut or a stop
  int port_ = 0;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> running_{false};  // the relay's thread runs
  std::atomic<size_t> cutCount_{0};
  std::atomic<size_t> taken_{0};
  std::mutex cutMutex_;
};

}  // namespace vexotest
