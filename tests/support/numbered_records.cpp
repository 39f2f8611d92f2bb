// Numbered records: their sender, tally and sequence check (numbered_records.h).
#include "numbered_records.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "eventually.h"

namespace vexotest {

namespace {

// Counts `msg` when it is "TAG N" (blanks before it allowed, as a BSD record's message has).
void countMessage(const std::string& msg, const std::string& tag, Numbers* numbers) {
  const size_t at = msg.find_first_not_of(' ');
  // The blank after the tag is part of the match, so with tag "a" the message "ab 5" is not
  // counted.
  if (at == std::string::npos || msg.compare(at, tag.size() + 1, tag + " ") != 0) return;
  const char* digits = msg.c_str() + at + tag.size() + 1;
  char* end = nullptr;
  const long n = strtol(digits, &end, 10);
  // strtol leaves end at digits when there is no number to read, and such a message is dropped.
  // Text after the number is ignored, so "TAG 12x" counts as 12.
  if (end != digits) ++numbers->seen[static_cast<int>(n)];
}

// The first few of `items`, for a failure message.
std::string firstOf(const std::vector<int>& items) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < 20; ++i) out += " " + std::to_string(items[i]);
  return out + (items.size() > 20 ? " ..." : "");
}

}  // namespace

NumberedSender::NumberedSender(std::string socketPath, std::string program, int priority)
    : socketPath_(std::move(socketPath)), program_(std::move(program)), priority_(priority) {}

bool NumberedSender::Send(const std::string& tag, int first, int count) const {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  constexpr int kBatch = 64;
  // Owns the bytes that iov points to, so it must outlive the sendmmsg calls. Each batch
  // overwrites it; a count of 150 goes out as 64, 64 and 22.
  std::vector<std::string> texts(kBatch);
  iovec iov[kBatch];
  mmsghdr messages[kBatch];
  const std::string head =
      "<" + std::to_string(priority_) + ">Dec 24 00:00:00 " + program_ + ": " + tag + " ";
  for (int n = first; ok && n < first + count;) {
    int k = 0;
    for (; k < kBatch && n < first + count; ++k, ++n) {
      texts[k] = head + std::to_string(n);
      iov[k] = {&texts[k][0], texts[k].size()};
      messages[k] = {};
      messages[k].msg_hdr.msg_iov = &iov[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may take fewer messages than offered: after 40 of 64 the next call starts at
    // messages + 40 with 24 left. An interrupted call is repeated; any other failure clears ok,
    // which ends both loops.
    for (int done = 0; ok && done < k;) {
      const int sent = sendmmsg(fd, messages + done, static_cast<unsigned>(k - done), 0);
      if (sent < 0 && errno == EINTR) continue;
      ok = sent > 0;
      if (ok) done += sent;
    }
  }
  close(fd);
  return ok;
}

NumberedStream::NumberedStream(std::string socketPath, std::string program, std::string tag)
    : socketPath_(std::move(socketPath)), program_(std::move(program)), tag_(std::move(tag)) {}

void NumberedStream::Start() {
  thread_ = std::thread([this] { run(); });
}

void NumberedStream::Stop() {
  // Must be set before the join, or run() would never return. run() reads it only between bursts,
  // so up to 20 more records may follow. It stays set, and a later Start sends nothing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<int> NumberedStream::accepted() const {
  std::vector<int> out;
  // One pass is enough because run() appends refused numbers in ascending order, each at most
  // once. With next_ at 5 and refused_ holding 1 and 3, the result is 0, 2, 4.
  for (int n = 0, r = 0; n < next_; ++n) {
    if (r < refused() && refused_[static_cast<size_t>(r)] == n) {
      ++r;
    } else {
      out.push_back(n);
    }
  }
  return out;
}

void NumberedStream::run() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
  const std::string head = "<11>Dec 24 00:00:00 " + program_ + ": " + tag_ + " ";
  while (!stop_) {
    // next_ moves on only after its record was taken or refused, so sent() counts finished
    // attempts of both kinds.
    for (int k = 0; k < 20; ++k, ++next_) {
      const std::string text = head + std::to_string(next_.load());
      // The socket stays unconnected and each datagram names the path, so a socket bound there
      // anew is reached without reconnecting.
      while (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                    sizeof addr) < 0) {
        if (errno == EINTR) continue;
        refused_.push_back(next_);
        // Leaves only the retry loop: a refused number is used up and not sent again.
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing, not waiting
  }
  if (fd >= 0) close(fd);
}

size_t Numbers::doubled() const {
  size_t n = 0;
  // countMessage creates an entry with its first arrival, so the subtraction does not go below
  // zero. Counts of 3 and 1 give 2.
  for (const auto& s : seen) n += static_cast<size_t>(s.second - 1);
  return n;
}

::testing::AssertionResult SeqCheck(const Numbers& numbers, int first, int count, size_t missing,
                                    size_t doubled) {
  std::vector<int> absent, repeated, outside;
  for (int n = first; n < first + count; ++n) {
    if (numbers.seen.count(n) == 0) absent.push_back(n);
  }
  for (const auto& s : numbers.seen) {
    if (s.first < first || s.first >= first + count) outside.push_back(s.first);
    // A number seen three times is listed twice, so the size of repeated equals doubled(). With
    // first 0, count 5 and arrivals 0, 1, 3, 3, 3, 7, absent is 2 and 4, repeated is 3 and 3,
    // outside is 7.
    for (int i = 1; i < s.second; ++i) repeated.push_back(s.first);
  }
  // A number outside the range fails the check whatever the limits are; numbers.others is not
  // looked at here.
  if (absent.size() <= missing && repeated.size() <= doubled && outside.empty()) {
    return ::testing::AssertionSuccess()
           << absent.size() << " missing, " << repeated.size() << " doubled";
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "of " << count << " numbered records from " << first << ": " << absent.size()
          << " missing (at most " << missing << ")";
  if (!absent.empty()) failure << ":" << firstOf(absent);
  failure << "; " << repeated.size() << " doubled (at most " << doubled << ")";
  if (!repeated.empty()) failure << ":" << firstOf(repeated);
  if (!outside.empty()) failure << "; " << outside.size() << " outside them:" << firstOf(outside);
  return failure;
}

NumberedReceiver::NumberedReceiver(std::string dir, std::string program,
                                   ReceiverTransport transport, ReceiverTls tls)
    : RsyslogReceiver(std::move(dir), transport, std::move(tls), ReceiverFields::ProgramAndMsg),
      program_(std::move(program)) {}

Numbers NumberedReceiver::Count(const std::string& tag) const {
  // Needed although the method is const, since counted() updates the mutable tallies_.
  std::lock_guard<std::mutex> lock(mutex_);
  return counted(tag);
}

const Numbers& NumberedReceiver::counted(const std::string& tag) const {
  // Each tag has its own read position, so a tag asked for the first time starts at record 0 and
  // finds what arrived earlier.
  std::pair<size_t, Numbers>& tally = tallies_[tag];
  const std::vector<ReceivedRecord> fresh = Records(tally.first);
  for (const ReceivedRecord& r : fresh) {
    if (r.program == program_) {
      countMessage(r.msg, tag, &tally.second);
    } else {
      tally.second.others.push_back(r.program + ":" + r.msg);
    }
  }
  // Advances past every record read, matching or not, because this is a position and not a tally:
  // at 100 with 30 fresh records it becomes 130.
  tally.first += fresh.size();
  return tally.second;
}

::testing::AssertionResult NumberedReceiver::WaitForNumbers(const std::string& tag, size_t count,
                                                            std::chrono::milliseconds bound) const {
  return Eventually(
      std::to_string(count) + " \"" + tag + "\" records", bound,
      [&](std::ostream& seen) {
        size_t got = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Repeats do not help to reach count: ten arrivals of nine different numbers give 9.
          got = counted(tag).distinct();
        }
        seen << got << " of them";
        return got >= count;
      },
      std::chrono::milliseconds(50));
}

}  // namespace vexotest
