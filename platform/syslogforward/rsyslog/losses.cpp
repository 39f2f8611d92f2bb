// What the instance lost, as rsyslog itself counts it: the records its queues discarded (its
// statistics) and the messages its rate limiter dropped (its own messages). The supervisor
// carries them over an instance's end; the status adds those of the running instance.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "names.h"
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

QueueKind queueKind(const std::string& name) {
  // Every destination's spool ("vexospool queue", "vexospool-2 queue"), and the queues that
  // hold the device's records in memory: the main queue, the entry ruleset's and each
  // destination's ruleset ("vexoforward queue", "vexoforward-2 queue", their "[DA]" parts).
  // rsyslog's own messages have queues of their own, which drop by design: not counted.
  if (name.compare(0, strlen(kSpoolActionName), kSpoolActionName) == 0) return QueueKind::Spool;
  if (name == kMainQueueName ||
      name.compare(0, strlen(kForwardActionName), kForwardActionName) == 0) {
    return QueueKind::Memory;
  }
  return QueueKind::Other;
}

void discardedIn(const std::string& text, long long* spoolFull, long long* queueFull) {
  *spoolFull = 0;
  *queueFull = 0;
  // The last whole report: the lines after the one before the last "main Q", up to it.
  const std::string mainQueue = "\"name\": \"" + std::string(kMainQueueName) + "\"";
  const size_t last = text.rfind(mainQueue);
  if (last == std::string::npos) return;
  const size_t previous = last == 0 ? std::string::npos : text.rfind(mainQueue, last - 1);
  size_t start = previous == std::string::npos ? 0 : text.find('\n', previous);
  if (start == std::string::npos) return;
  const size_t end = text.find('\n', last);
  const std::string report =
      text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::string key = "\"name\": \"";
  for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at + 1)) {
    const size_t nameEnd = report.find('"', at + key.size());
    if (nameEnd == std::string::npos) break;
    const std::string name = report.substr(at + key.size(), nameEnd - at - key.size());
    const QueueKind kind = queueKind(name);
    if (kind == QueueKind::Other) continue;
    const long long dropped = discarded(report.substr(at), name);
    *(kind == QueueKind::Spool ? spoolFull : queueFull) += dropped;
  }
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

long long journalSuppressedIn(const std::string& text, long long* since) {
  long long total = 0;
  *since = 0;
  const std::string words = std::string(" ") + kJournalSuppressedText;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
    // "SECONDS Suppressed N messages from UNIT": the words right after the line's time.
    const size_t line = at == 0 ? 0 : text.rfind('\n', at - 1);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    if (text.find_first_not_of("0123456789", begin) != at) continue;
    char* end = nullptr;
    const long long n = strtoll(text.c_str() + at + words.size(), &end, 10);
    if (end == text.c_str() + at + words.size() || strncmp(end, " messages from ", 15) != 0) {
      continue;
    }
    total += n;
    const long long when = atoll(text.c_str() + begin);
    if (*since == 0 && when > 0) *since = when;
  }
  return total;
}

std::string firstNoSpaceLines(const std::string& text) {
  std::string kept;
  std::vector<std::string> files;
  for (size_t at = text.find(kNoSpaceText); at != std::string::npos;
       at = text.find(kNoSpaceText, at + 1)) {
    const size_t line = text.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    const size_t end = text.find('\n', at);
    const std::string whole = text.substr(begin, end == std::string::npos ? end : end - begin);
    // "file 'PATH'[N] write error": one line for each PATH.
    const size_t name = whole.find("file '");
    const size_t nameEnd = name == std::string::npos ? name : whole.find('\'', name + 6);
    const std::string file =
        nameEnd == std::string::npos ? std::string() : whole.substr(name, nameEnd - name);
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    files.push_back(file);
    kept += whole + "\n";
  }
  return kept;
}

std::string lastMessageLines(const std::string& text, size_t maxBytes) {
  // The whole lines within the last `maxBytes` (a line cut at the front is left out).
  size_t begin = 0;
  if (text.size() > maxBytes) {
    begin = text.find('\n', text.size() - maxBytes - 1);
    begin = begin == std::string::npos ? text.size() : begin + 1;
  }
  std::string kept;
  const std::string suppressed = std::string(" ") + kJournalSuppressedText;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) break;  // still being written
    const std::string line = text.substr(begin, end + 1 - begin);
    begin = end + 1;
    if (line.find(kRateLimitedText) != std::string::npos ||
        line.find(suppressed) != std::string::npos ||
        line.find(kNoSpaceText) != std::string::npos) {
      continue;
    }
    kept += line;
  }
  return kept;
}

}  // namespace vexosyslog
