// Admission of the HTTP host's connections: a new connection is always taken, and when its
// address holds more than its share, the address's oldest idle connection (then the oldest
// whose body is arriving, then the oldest taking its reply) is closed for it; when the host
// holds more than its share, the same of the address that holds the most. So a crowd of
// connections keeps neither a fresh address out nor an address's own newest requests. A
// connection that entered its phase within the last second (one just opened, whose request is
// on its way) is closed only when no older one can be, and then the one longest in its phase;
// one waiting for its headers whose input waits on its socket (a request that has come) only
// when no other can be but one whose reply began within the second (a request answered).
// Input waiting says nothing in the other phases: a body dripper has it much of the time.
#pragma once

#include <stddef.h>

#include <sys/socket.h>
#include <chrono>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VEXO {
namespace http {

struct Tracked;

// The connections of one server at most, and of one client address.
struct ConnectionLimits {
  unsigned overall = 2048;    // past this the oldest idle connection of all is closed
  unsigned perAddress = 512;  // past this the oldest idle connection of the address
  // Open at once, the ones being closed too: past it a new connection from an address that
  // holds `perAddress` open already is closed at once.
  unsigned ceiling = 4096;
};

// Where a connection stands in the admission's lists (kept in its Tracked entry).
struct AdmissionSlot {
  std::string address;   // the client's address as bytes (IPv4-mapped IPv6 as IPv4)
  bool counted = false;  // counted against the limits: open and not being closed
  int rank = -1;         // the list it is in: 0 idle, 1 body, 2 reply; -1 none (its method runs)
  std::chrono::steady_clock::time_point since;  // when it entered its phase
  std::list<Tracked*>::iterator inAll;
  std::list<Tracked*>::iterator inAddress;
};

// The key of a client's address: IPv4 and IPv6 bytes, an IPv4-mapped IPv6 address as the IPv4
// one; "" for any other family.
std::string AddressKey(const sockaddr* address);

// Not thread-safe: the deadline watch calls it under its mutex.
class Admission {
 public:
  void SetLimits(const ConnectionLimits& limits) { limits_ = limits; }
  const ConnectionLimits& limits() const { return limits_; }

  // A new connection from `address`, idle: false when it must be closed at once (past the
  // ceiling, from an address that holds its share). Otherwise the connections to close for it are
  // added to `close` (they count no more).
  bool Admit(Tracked* t, const std::string& address, std::chrono::steady_clock::time_point now,
             std::vector<Tracked*>* close);
  // Whether admitting a connection from `address` now may close another (its address or the
  // host past its share): the phases of the others must then be up to date.
  bool MayClose(const std::string& address) const;
  // `t` entered a new phase (Tracked::phase) at `now`: it goes after every connection of its
  // rank that entered it before `now` (moves may be taken in a little out of their order).
  void Moved(Tracked* t, std::chrono::steady_clock::time_point now);
  // `t` is being closed (its deadline): it counts no more.
  void Release(Tracked* t);
  // `t` is closed.
  void Forget(Tracked* t);

  size_t open() const { return open_; }
  size_t counted() const { return counted_; }

 private:
  static constexpr int kRanks = 3;
  struct Group {
    size_t open = 0;
    size_t counted = 0;
    std::list<Tracked*> byRank[kRanks];
  };
  void count(Group* group, bool more);
  // Moves `it` of `list` back past the connections that entered their phase after it did.
  static void inOrder(std::list<Tracked*>& list, std::list<Tracked*>::iterator it);
  void unlist(Tracked* t);
  void list(Tracked* t, std::chrono::steady_clock::time_point now);
  // The connection of `lists` to close first other than `except`, or nullptr: the oldest
  // idle one, then body, then reply; when all are within their grace, the one longest in its
  // phase, idle with its request waiting and a reply just begun last.
  static Tracked* oldest(std::list<Tracked*> (&lists)[kRanks], const Tracked* except,
                         std::chrono::steady_clock::time_point now);

  ConnectionLimits limits_;
  std::unordered_map<std::string, Group> groups_;
  std::set<std::pair<size_t, Group*>> bySize_;  // the groups by their counted connections
  std::list<Tracked*> all_[kRanks];
  size_t open_ = 0;
  size_t counted_ = 0;
};

}  // namespace http
}  // namespace VEXO
