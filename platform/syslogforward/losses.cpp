// What the instance lost, as rsyslog itself counts it: the records its queues discarded (its
// statistics) and the messages its rate limiter dropped (its own messages). The supervisor
// carries them over an instance's end; the status adds those of the running instance.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "service_internal.h"

namespace vexosyslog {

namespace {

// The number after `"field": ` in the last line of `text` that names the counter set `name`.
long long lastCounter(const std::string& text, const std::string& name, const char* field) {
  const std::string key = "\"name\": \"" + name + "\"";
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return 0;
  const size_t end = text.find('\n', at);
  const std::string wanted = "\"" + std::string(field) + "\": ";
  const size_t f = text.find(wanted, at);
  if (f == std::string::npos || (end != std::string::npos && f > end)) return 0;
  return atoll(text.c_str() + f + wanted.size());
}

long long discarded(const std::string& text, const std::string& name) {
  return lastCounter(text, name, "discarded.full") + lastCounter(text, name, "discarded.nf");
}

}  // namespace

void discardedIn(const std::string& text, long long* spoolFull, long long* queueFull) {
  *spoolFull = discarded(text, kSpoolQueueName);
  *queueFull = discarded(text, kInputQueueName) +
               discarded(text, std::string(kInputQueueName) + "[DA]") +
               discarded(text, kMainQueueName);
}

long long waitingIn(const std::string& text) {
  return lastCounter(text, kSpoolQueueName, "size") + lastCounter(text, kInputQueueName, "size") +
         lastCounter(text, std::string(kInputQueueName) + "[DA]", "size");
}

long long rateLimitedIn(const std::string& text, long long* since) {
  long long total = 0;
  *since = 0;
  for (size_t at = text.find(kRateLimitedText); at != std::string::npos;
       at = text.find(kRateLimitedText, at + 1)) {
    // "SECONDS ...: N messages lost due to rate-limiting": N before the text, the time at the
    // start of its line.
    size_t digits = at;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    if (digits == at) continue;
    total += atoll(text.c_str() + digits);
    const size_t line = text.rfind('\n', at);
    const long long when = atoll(text.c_str() + (line == std::string::npos ? 0 : line + 1));
    if (*since == 0 && when > 0) *since = when;
  }
  return total;
}

}  // namespace vexosyslog
