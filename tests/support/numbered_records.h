// Numbered records as rsyslog's testbench counts them (injectmsg, seq_check): a sender of
// "TAG N" records to a forwarding instance's input socket, their tally at a receiver as they
// arrive, and one sequence check that states how many may be missing or doubled.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rsyslog_receiver.h"

namespace vexotest {

// Writes "<PRI>Dec 24 00:00:00 PROGRAM: TAG N" for each N of FIRST .. FIRST+COUNT-1 to a unix
// datagram socket, many datagrams a system call; blocks while the socket is full, as the C
// library's syslog does.
class NumberedSender {
 public:
  NumberedSender(std::string socketPath, std::string program, int priority = 11);
  // Connects afresh each time (a restarted instance has a socket of its own); false when the
  // socket is not there or a send fails.
  bool Send(const std::string& tag, int first, int count) const;

 private:
  std::string socketPath_, program_;
  int priority_;
};

// Logs numbered records "TAG N" to a unix datagram socket by its path, one datagram per call
// as the C library's syslog does (blocking while the socket is full), 20 a millisecond at
// most, from a thread of its own until stopped; counts the records the kernel refused (no
// socket bound there) apart from those it took.
class NumberedStream {
 public:
  NumberedStream(std::string socketPath, std::string program, std::string tag);
  NumberedStream(const NumberedStream&) = delete;
  NumberedStream& operator=(const NumberedStream&) = delete;
  ~NumberedStream() { Stop(); }
  void Start();
  void Stop();
  int sent() const { return next_; }
  int refused() const { return static_cast<int>(refused_.size()); }
  // The numbers the kernel took (once stopped).
  std::vector<int> accepted() const;

 private:
  void run();

  std::string socketPath_, program_, tag_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::vector<int> refused_;  // written by the sending thread only, read once it has stopped
};

// How often each number of one tag arrived, and the records of other programs (which no
// test sends, so that any of them is a record that should not have come).
struct Numbers {
  std::map<int, int> seen;
  std::vector<std::string> others;  // "PROGRAM:MSG"
  size_t distinct() const { return seen.size(); }
  // Arrivals beyond the first of each number.
  size_t doubled() const;
};

// rsyslog's seq_check: of the numbers FIRST .. FIRST+COUNT-1 at most `missing` never arrived
// and at most `doubled` arrivals were repeats, and no other number arrived. A failure says how
// many of each, and names the first of them.
::testing::AssertionResult SeqCheck(const Numbers& numbers, int first, int count,
                                    size_t missing = 0, size_t doubled = 0);

// A receiver whose records of `program` are counted as they arrive, per tag.
class NumberedReceiver : public RsyslogReceiver {
 public:
  NumberedReceiver(std::string dir, std::string program,
                   ReceiverTransport transport = ReceiverTransport::Tcp, ReceiverTls tls = {});
  // The tally of the "TAG N" records received so far.
  Numbers Count(const std::string& tag) const;
  // Waits until `count` distinct numbers of `tag` arrived, at most `bound`.
  ::testing::AssertionResult WaitForNumbers(const std::string& tag, size_t count,
                                            std::chrono::milliseconds bound) const;

 private:
  // Counts what arrived since the last call (under mutex_); the tally of `tag`.
  const Numbers& counted(const std::string& tag) const;

  std::string program_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::pair<size_t, Numbers>> tallies_;  // records counted, tally
};

}  // namespace vexotest
