// Admission of the host's connections: which connection is closed for a new one, as a table
// of openings and phase changes, and when a new one is closed itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_admission.h"
#include "http_deadlines.h"

namespace {

using VEXO::http::AddressKey;
using VEXO::http::Admission;
using VEXO::http::ConnectionLimits;
using VEXO::http::Phase;
using VEXO::http::Tracked;

// One step, `after` the one before it (two seconds unless given: past the grace of a new
// phase): a connection opened from `address` (it gets the next number), or connection `id`
// entering `phase`, or connection `id` closed at its deadline, or a byte from connection
// `id`'s client arriving on its socket (at once), which nobody reads; or connection `id`'s
// move to `phase` made kTakenLate before it is taken in (the workers' moves are taken in by
// the next holder of the watch's mutex, not always in the order they were made).
struct Step {
  enum { kOpen, kEnter, kDeadline, kInput, kLate } what;
  // Read only for kOpen. The other two kinds of step name their connection by id and leave this
  // null.
  const char* address;
  // Index into the case's connections, counted from 0 in order of opening. An opening carries -1
  // because its number is given when the step runs.
  int id;
  // Read only for kEnter; open() and deadline() put kHeaders here just to fill the struct.
  Phase phase;
  std::chrono::milliseconds after;
};
constexpr std::chrono::milliseconds kLater(2000);
Step open(const char* address, std::chrono::milliseconds after = kLater) {
  return {Step::kOpen, address, -1, Phase::kHeaders, after};
}
Step enter(int id, Phase phase) { return {Step::kEnter, nullptr, id, phase, kLater}; }
constexpr std::chrono::milliseconds kTakenLate(5000);
Step enterTakenLate(int id, Phase phase) { return {Step::kLate, nullptr, id, phase, kLater}; }
Step deadline(int id) { return {Step::kDeadline, nullptr, id, Phase::kHeaders, kLater}; }
Step input(int id) {
  return {Step::kInput, nullptr, id, Phase::kHeaders, std::chrono::milliseconds(0)};
}

// A connection's entry on one end of a socket pair; its client writes to the other.
struct Connection {
  Connection() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      tracked.fd = ends[0];
      client = ends[1];
    }
  }
  ~Connection() {
    if (tracked.fd >= 0) ::close(tracked.fd);
    if (client >= 0) ::close(client);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Tracked tracked;
  int client = -1;
};

// Gives the key that Admit counts an address by. The argument must be a dotted IPv4 literal, since
// the result of inet_pton is not looked at.
std::string key(const char* address) {
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  return AddressKey(reinterpret_cast<sockaddr*>(&in));
}

TEST(Admission, ClosesTheOldestIdleConnectionFirstPerAddressAndInAll) {
  const struct {
    const char* label;
    ConnectionLimits limits;  // in all, per address, ceiling
    std::vector<Step> steps;
    std::vector<int> closed;   // closed for a newer connection, in order
    std::vector<int> refused;  // closed at once, past the ceiling
  } cases[] = {
      {"the address's own oldest goes, not another's",
       {10, 2, 12},
       {open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.2"), open("10.0.0.1")},
       {0},
       {}},
      {"when the host is full the address holding the most gives up its oldest",
       {4, 10, 8},
       {open("10.0.0.2"), open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.3"), open("10.0.0.4")},
       {1},
       {}},
      {"a fresh address is not the one that gives up",
       {3, 10, 6},
       {open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.9")},
       {0},
       {}},
      {"a kept-alive connection is idle anew, from its reply on",
       {10, 2, 12},
       {open("10.0.0.1"), open("10.0.0.1"), enter(0, Phase::kBody), enter(0, Phase::kHeaders),
        open("10.0.0.1")},
       {1},
       {}},
      {"idle before a body, a body before a reply",
       {10, 3, 12},
       {open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.1"), enter(0, Phase::kReplying),
        enter(1, Phase::kBody), enter(2, Phase::kHandling), open("10.0.0.1"),
        enter(3, Phase::kHandling), open("10.0.0.1")},
       {1, 0},
       {}},
      {"a running method is never closed: the new one is kept over the limit",
       {10, 1, 12},
       {open("10.0.0.1"), enter(0, Phase::kHandling), open("10.0.0.1")},
       {},
       {}},
      {"one just opened is spared for an older one whose body drips",
       {10, 2, 12},
       {open("10.0.0.1"), enter(0, Phase::kBody), open("10.0.0.1"),
        open("10.0.0.1", std::chrono::milliseconds(10))},
       {0},
       {}},
      {"a body whose bytes wait goes before one just opened, its request on its way",
       {10, 2, 12},
       {open("10.0.0.1"), enter(0, Phase::kBody), input(0), open("10.0.0.1"),
        open("10.0.0.1", std::chrono::milliseconds(10))},
       {0},
       {}},
      {"a reply not taken goes before one just opened, whatever bytes wait",
       {10, 2, 12},
       {open("10.0.0.1"), enter(0, Phase::kReplying), input(0), open("10.0.0.1"),
        open("10.0.0.1", std::chrono::milliseconds(10))},
       {0},
       {}},
      {"an idle one whose request waits goes before a reply that has just begun",
       {10, 2, 12},
       {open("10.0.0.1"), input(0), open("10.0.0.1"), enter(1, Phase::kHandling),
        enter(1, Phase::kReplying), open("10.0.0.1", std::chrono::milliseconds(10))},
       {0},
       {}},
      {"when every idle one has its request waiting, the one longest idle goes",
       {10, 2, 12},
       {open("10.0.0.1"), input(0), open("10.0.0.1"), input(1), open("10.0.0.1")},
       {0},
       {}},
      {"when all are new the oldest idle goes all the same",
       {10, 2, 12},
       {open("10.0.0.1"), open("10.0.0.1", std::chrono::milliseconds(10)),
        open("10.0.0.1", std::chrono::milliseconds(10))},
       {0},
       {}},
      {"one closed at its deadline counts no more",
       {10, 2, 12},
       {open("10.0.0.1"), open("10.0.0.1"), deadline(0), open("10.0.0.1")},
       {},
       {}},
      {"a move taken in late is as old as when it was made",
       {10, 3, 12},
       {open("10.0.0.1"), open("10.0.0.1"), open("10.0.0.1"), enter(2, Phase::kBody),
        enter(1, Phase::kBody), enterTakenLate(0, Phase::kBody), open("10.0.0.1")},
       {0},
       {}},
      {"past the ceiling only an address that holds its share is refused",
       {1, 1, 2},
       {open("10.0.0.1"), enter(0, Phase::kHandling), open("10.0.0.1"), enter(1, Phase::kHandling),
        open("10.0.0.1"), open("10.0.0.2")},
       {},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Admission admission;
    admission.SetLimits(c.limits);
    std::vector<std::unique_ptr<Connection>> connections;
    std::map<const Tracked*, int> ids;
    std::vector<int> closed, refused;
    std::chrono::steady_clock::time_point now;
    for (const Step& step : c.steps) {
      now += step.after;
      if (step.what == Step::kOpen) {
        connections.push_back(std::make_unique<Connection>());
        Tracked* t = &connections.back()->tracked;
        ASSERT_GE(t->fd, 0);
        ids[t] = static_cast<int>(connections.size()) - 1;
        std::vector<Tracked*> close;
        if (!admission.Admit(t, key(step.address), now, &close)) refused.push_back(ids[t]);
        for (Tracked* old : close) closed.push_back(ids[old]);
      } else if (step.what == Step::kEnter) {
        connections[step.id]->tracked.phase = step.phase;
        admission.Moved(&connections[step.id]->tracked, now);
      } else if (step.what == Step::kLate) {
        connections[step.id]->tracked.phase = step.phase;
        admission.Moved(&connections[step.id]->tracked, now - kTakenLate);
      } else if (step.what == Step::kInput) {
        ASSERT_EQ(::write(connections[step.id]->client, "a", 1), 1);
      } else {
        admission.Release(&connections[step.id]->tracked);
      }
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(refused, c.refused);
    for (auto& connection : connections) admission.Forget(&connection->tracked);
    EXPECT_EQ(admission.open(), 0u);
    EXPECT_EQ(admission.counted(), 0u);
  }
}

TEST(Admission, AnIpv4MappedAddressIsItsIpv4Address) {
  sockaddr_in6 mapped = {};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
  EXPECT_EQ(AddressKey(reinterpret_cast<sockaddr*>(&mapped)), key("10.0.0.1"));
  sockaddr_in6 other = mapped;
  inet_pton(AF_INET6, "2001:db8::1", &other.sin6_addr);
  // An IPv6 address that maps no IPv4 one keeps a key of its full 16 bytes.
  EXPECT_EQ(AddressKey(reinterpret_cast<sockaddr*>(&other)).size(), 16u);
}

}  // namespace
