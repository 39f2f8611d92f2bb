// Name lookup with the system resolver (getaddrinfo), bounded in time: the lookup runs on a
// helper thread and the caller waits at most the lookup timeout (5 s unless set otherwise).
// At most VEXONET_LOOKUP_ABANDONED_MAX helpers that outlived their caller run at a time.
// And the one rule of what a host name is, which every judge of a server text applies.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexo/vlibc_net.h"
#include "vlibc_internal.h"

static_assert(sizeof(VEXONetLookupEntry) == VEXONET_LOOKUP_ENTRY_SIZE,
              "a lookup entry is 52 bytes");
static_assert(sizeof(((VEXONetLookupEntry*)nullptr)->address) >= INET6_ADDRSTRLEN,
              "an entry holds any IPv6 address as text");

namespace {

std::atomic<int> gLookupTimeoutMs{VEXONET_LOOKUP_TIMEOUT_MS_DEFAULT};
// Helpers whose caller gave up and that still wait for the resolver.
std::atomic<int> gAbandoned{0};
thread_local int tShed = 0;

// The calling thread's last successful lookup, until it is taken.
struct RecentLookup {
  std::string name;
  VEXONetLookupEntry first;
  std::chrono::steady_clock::time_point when;
  bool held = false;
};
thread_local RecentLookup tRecent;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// What the caller and the helper thread share. The helper owns a reference until it is
// done, so a caller that gave up never frees what the resolver still writes into.
struct Lookup {
  std::string name;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller gave up; the helper gives back its place in gAbandoned
  int status = 0;
  std::vector<VEXONetLookupEntry> entries;
};

// NOLINTNEXTLINE(performance-unnecessary-value-param): the helper thread owns its reference
void resolve(std::shared_ptr<Lookup> lookup) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* raw = nullptr;
  int status = getaddrinfo(lookup->name.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  std::vector<VEXONetLookupEntry> entries;
  for (addrinfo* ai = status == 0 ? raw : nullptr; ai != nullptr; ai = ai->ai_next) {
    VEXONetLookupEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.family = ai->ai_family;
    const void* address = nullptr;
    if (ai->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (address == nullptr ||
        inet_ntop(ai->ai_family, address, entry.address, sizeof entry.address) == nullptr) {
      continue;
    }
    entries.push_back(entry);
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->status = status;
  lookup->entries = std::move(entries);
  lookup->finished = true;
  if (lookup->abandoned) gAbandoned.fetch_sub(1);
  lookup->done.notify_all();
}

int errorOf(int status) {
  switch (status) {
    case EAI_SYSTEM:
      return VLIBC_ERR_SYSTEM;
    case EAI_AGAIN:
      return VLIBC_ERR_NAME_SERVER;
    case EAI_FAIL:
      return VLIBC_ERR_NAME_REFUSED;
    default:  // EAI_NONAME, EAI_NODATA, no entries
      return VLIBC_ERR_NOT_FOUND;
  }
}

}  // namespace

namespace {

bool isLabelByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A label that inet_aton and getaddrinfo read as a number: decimal or octal digits, or hex.
bool isNumericLabel(const char* label, size_t length) {
  size_t i = 0;
  if (length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (i = 2; i < length && isxdigit(static_cast<unsigned char>(label[i])); ++i) {
    }
    return i == length;
  }
  for (; i < length && label[i] >= '0' && label[i] <= '9'; ++i) {
  }
  return i == length;
}

bool isIpLiteral(const char* text) {
  unsigned char address[16];
  return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

}  // namespace

extern "C" int VEXONetHostNameValid(const char* name, const char** reason) {
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  size_t length = name != nullptr ? strlen(name) : 0;
  if (length > 0 && name[length - 1] == '.') --length;
  if (length == 0 || length > 253) {
    *reason = "host name is empty or longer than 253 bytes";
    return 0;
  }
  size_t labelStart = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '.') {
      if (!isLabelByte(static_cast<unsigned char>(name[i]))) {
        *reason = "host name holds a character other than letters, digits, '-', '_' and '.'";
        return 0;
      }
      continue;
    }
    const size_t labelLength = i - labelStart;
    if (labelLength == 0 || labelLength > 63) {
      *reason = "host name has an empty label or one longer than 63 bytes";
      return 0;
    }
    if (name[labelStart] == '-' || name[i - 1] == '-') {
      *reason = "host name label starts or ends with '-'";
      return 0;
    }
    if (i == length && isNumericLabel(name + labelStart, labelLength)) {
      *reason = "host name ends in a numeric label: an address form, not a name";
      return 0;
    }
    labelStart = i + 1;
  }
  return 1;
}

extern "C" int VEXONetLookupTimeoutSet(int milliseconds) {
  return gLookupTimeoutMs.exchange(milliseconds > 0 ? milliseconds
                                                    : VEXONET_LOOKUP_TIMEOUT_MS_DEFAULT);
}

extern "C" int VEXONetLookupTimeoutGet(void) { return gLookupTimeoutMs.load(); }

extern "C" int VEXONetLookupWasShed(void) { return tShed; }

extern "C" int VEXONetLookupTakeRecent(const char* name, int maxAgeMs, VEXONetLookupEntry* entry) {
  if (!tRecent.held || name == nullptr || entry == nullptr || tRecent.name != name) return 0;
  tRecent.held = false;
  if (std::chrono::steady_clock::now() - tRecent.when > std::chrono::milliseconds(maxAgeMs))
    return 0;
  memcpy(entry, &tRecent.first, sizeof *entry);
  return 1;
}

extern "C" int VEXONetLookupIP(const char* name, void* area, int count, int options) {
  tRecent.held = false;
  if (name == nullptr || name[0] == '\0' || area == nullptr || count <= 0 || options != 0) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  // Neither a name nor an address: never handed to the resolver, which would read
  // "0x7f.1" as 127.0.0.1 and ask the name servers about "256.0.0.1".
  if (!isIpLiteral(name) && VEXONetHostNameValid(name, nullptr) == 0) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  tShed = 0;
  if (gAbandoned.load() >= VEXONET_LOOKUP_ABANDONED_MAX) {
    // The resolver does not answer the earlier ones either; one more thread would only wait.
    tShed = 1;
    VLIBC_ERR_SET(VLIBC_ERR_TIMEOUT);
    return -1;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  try {
    std::thread(resolve, lookup).detach();
  } catch (const std::system_error&) {
    VLIBC_ERR_SET(VLIBC_ERR_SYSTEM);
    return -1;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done.wait_for(lock, std::chrono::milliseconds(gLookupTimeoutMs.load()),
                             [&lookup] { return lookup->finished; })) {
    // The helper keeps its reference and ends when the resolver gives up.
    lookup->abandoned = true;
    gAbandoned.fetch_add(1);
    VLIBC_ERR_SET(VLIBC_ERR_TIMEOUT);
    return -1;
  }
  if (lookup->status != 0 || lookup->entries.empty()) {
    VLIBC_ERR_SET(errorOf(lookup->status));
    return lookup->status == 0 ? 0 : -1;
  }
  tRecent.name = name;
  memcpy(&tRecent.first, &lookup->entries.front(), sizeof tRecent.first);
  tRecent.when = std::chrono::steady_clock::now();
  tRecent.held = true;
  auto* out = static_cast<VEXONetLookupEntry*>(area);
  int found = 0;
  for (const VEXONetLookupEntry& entry : lookup->entries) {
    if (found == count) break;
    memcpy(&out[found++], &entry, sizeof entry);
  }
  VLIBC_ERR_SET(VLIBC_OK);
  return found;
}
