// Admission of the HTTP host's connections (http_admission.h).
#include "http_admission.h"

#include <netinet/in.h>
#include <poll.h>
#include <string.h>

#include "http_deadlines.h"

namespace VEXO {
namespace http {

namespace {

// A connection this new in its phase is closed for another only when no older one can be: its
// request may be on its way.
constexpr auto kGrace = std::chrono::seconds(1);

// How many idle connections are looked at for one that has no input waiting. Header drippers
// have input waiting much of the time, so enough are looked at to get past them to the idle
// ones behind (each look is one poll(2)).
constexpr int kLook = 64;

bool inputWaits(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The rank of a phase in the order of closing: idle first; a running method never.
int rankOf(Phase phase) {
  switch (phase) {
    case Phase::kHeaders:
      return 0;
    case Phase::kBody:
      return 1;
    case Phase::kReplying:
      return 2;
    case Phase::kHandling:
      break;
  }
  return -1;
}

}  // namespace

std::string AddressKey(const sockaddr* address) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const char* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof in6->sin6_addr);
  }
  return std::string();
}

bool Admission::Admit(Tracked* t, const std::string& address,
                      std::chrono::steady_clock::time_point now, std::vector<Tracked*>* close) {
  AdmissionSlot& slot = t->admission;
  slot.address = address;
  Group& group = groups_[address];
  ++group.open;
  ++open_;
  // Past the ceiling (the closed ones not gone yet, or every connection running a method)
  // only an address that holds its share already is refused: never a fresh one.
  if (open_ > limits_.ceiling && group.open > limits_.perAddress) return false;
  slot.counted = true;
  count(&group, true);
  ++counted_;
  list(t, now);
  if (group.counted > limits_.perAddress) {
    if (Tracked* old = oldest(group.byRank, t, now)) {
      Release(old);
      close->push_back(old);
    }
  }
  // The host is full: the address that holds the most gives one up.
  for (auto biggest = bySize_.rbegin(); counted_ > limits_.overall && biggest != bySize_.rend();
       ++biggest) {
    if (Tracked* old = oldest(biggest->second->byRank, t, now)) {
      Release(old);
      close->push_back(old);
      break;
    }
  }
  return true;
}

bool Admission::MayClose(const std::string& address) const {
  if (counted_ + 1 > limits_.overall) return true;
  auto found = groups_.find(address);
  return found != groups_.end() && found->second.counted + 1 > limits_.perAddress;
}

void Admission::inOrder(std::list<Tracked*>& list, std::list<Tracked*>::iterator it) {
  const auto since = (*it)->admission.since;
  auto before = it;
  while (before != list.begin() && (*std::prev(before))->admission.since > since) --before;
  if (before != it) list.splice(before, list, it);
}

void Admission::Moved(Tracked* t, std::chrono::steady_clock::time_point now) {
  AdmissionSlot& slot = t->admission;
  if (!slot.counted) return;
  const int rank = rankOf(t->phase);
  if (slot.rank < 0 || rank < 0) {
    unlist(t);
    list(t, now);
    return;
  }
  // From one list to another, the newest of its rank: its nodes are moved, not made again
  // (this runs a few times per request, under the watch's mutex).
  slot.since = now;
  std::list<Tracked*>(&mine)[kRanks] = groups_[slot.address].byRank;
  all_[rank].splice(all_[rank].end(), all_[slot.rank], slot.inAll);
  mine[rank].splice(mine[rank].end(), mine[slot.rank], slot.inAddress);
  slot.rank = rank;
  inOrder(all_[rank], slot.inAll);
  inOrder(mine[rank], slot.inAddress);
}

void Admission::Release(Tracked* t) {
  AdmissionSlot& slot = t->admission;
  if (!slot.counted) return;
  unlist(t);
  slot.counted = false;
  count(&groups_[slot.address], false);
  --counted_;
}

void Admission::Forget(Tracked* t) {
  Release(t);
  auto found = groups_.find(t->admission.address);
  if (found == groups_.end()) return;
  --open_;
  if (--found->second.open == 0) groups_.erase(found);
}

void Admission::count(Group* group, bool more) {
  if (group->counted > 0) bySize_.erase({group->counted, group});
  group->counted += more ? 1 : -1;
  if (group->counted > 0) bySize_.insert({group->counted, group});
}

void Admission::unlist(Tracked* t) {
  AdmissionSlot& slot = t->admission;
  if (slot.rank < 0) return;
  all_[slot.rank].erase(slot.inAll);
  groups_[slot.address].byRank[slot.rank].erase(slot.inAddress);
  slot.rank = -1;
}

void Admission::list(Tracked* t, std::chrono::steady_clock::time_point now) {
  AdmissionSlot& slot = t->admission;
  slot.since = now;
  slot.rank = rankOf(t->phase);
  if (slot.rank < 0) return;
  all_[slot.rank].push_back(t);
  slot.inAll = std::prev(all_[slot.rank].end());
  std::list<Tracked*>& mine = groups_[slot.address].byRank[slot.rank];
  mine.push_back(t);
  slot.inAddress = std::prev(mine.end());
  inOrder(all_[slot.rank], slot.inAll);
  inOrder(mine, slot.inAddress);
}

Tracked* Admission::oldest(std::list<Tracked*> (&lists)[kRanks], const Tracked* except,
                           std::chrono::steady_clock::time_point now) {
  Tracked* young = nullptr;     // the one longest in its phase of those within their grace
  Tracked* reading = nullptr;   // the one longest idle of those whose request waits to be read
  Tracked* answered = nullptr;  // the one longest taking its reply of those within their grace
  for (int rank = 0; rank < kRanks; ++rank) {
    int looked = 0;
    for (auto it = lists[rank].begin(); it != lists[rank].end() && looked < kLook; ++it) {
      Tracked* t = *it;
      if (t == except) continue;
      ++looked;
      // Bytes waiting for a connection that waits for its headers are a request that has
      // come: that one is not idle. A body dripper or a client that does not take its reply
      // has bytes waiting much of the time, so there they tell nothing.
      if (rank == 0 && inputWaits(t->fd)) {
        if (reading == nullptr || t->admission.since < reading->admission.since) reading = t;
        continue;
      }
      if (now - t->admission.since >= kGrace) return t;
      // A reply that has just begun to go out answers a request: it goes after all others.
      Tracked*& spared = rank == 2 ? answered : young;
      if (spared == nullptr || t->admission.since < spared->admission.since) spared = t;
      break;  // the rest of the list is newer still
    }
  }
  if (young != nullptr) return young;
  return reading != nullptr ? reading : answered;
}

}  // namespace http
}  // namespace VEXO
