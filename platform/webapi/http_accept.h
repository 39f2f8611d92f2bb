// The plain-HTTP server's accepting: new connections are taken here and handed to
// libmicrohttpd, which spreads them over its workers.
#pragma once

#include <thread>

#include <microhttpd.h>

namespace VEXO {
namespace http {

// Accepts the connections of one listening socket on a thread of its own and adds each to
// `daemon` (started with MHD_USE_NO_LISTEN_SOCKET). libmicrohttpd gives an added connection to
// the worker of its descriptor's number modulo the workers, so connections opened together
// go to every worker in turn; when the workers accept from the socket themselves, the first
// one awake takes up to ten at once (16 connections opened together were served by two
// workers of four).
class Accepter {
 public:
  Accepter() = default;
  Accepter(const Accepter&) = delete;
  Accepter& operator=(const Accepter&) = delete;
  ~Accepter() { Stop(); }

  // Starts accepting from `listenFd`, which stays the caller's; false (errno set) when the
  // thread or its wake-up descriptor cannot be made.
  bool Start(int listenFd, MHD_Daemon* daemon);
  // Stops accepting and waits for the thread; connections not yet accepted stay queued.
  void Stop();

 private:
  void run();

  int listenFd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace http
}  // namespace VEXO
