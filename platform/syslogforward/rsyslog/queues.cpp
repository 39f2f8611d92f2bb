// The instance's queues in rsyslog's terms (docs/forwarding.md, "The queues"): a
// destination's memory queue and its spool, and their queue.* parameters.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "names.h"
#include "service.h"
#include "vexo/files.h"

namespace vexosyslog {
namespace {

// The queue layout (docs/forwarding.md, "The queues"), measured on 8.2302:
// - The device's records enter the ruleset "vexoforward queue", whose small memory queue
//   (kInputMemory records) feeds the forwarding action. A crash (kill -9) loses what waits in
//   memory, so it is kept small: a few hundred records, as many as keep the throughput to a
//   live server (a larger one only holds more to lose). A full queue holds the input back
//   (the input socket fills and the senders wait) instead of discarding. It has no disk part:
//   8.2302 strands records in the disk part of a disk-assisted queue that spilled while its
//   server took records.
// - The forwarding action gives up on a record at once when the server does not take it
//   (resumeRetryCount 0) and is suspended; while it is, every record goes to the spool
//   action instead: the same target, behind a disk queue in the work directory that keeps
//   retrying until the server takes them. So while the server is away the records are on
//   disk, and a crash loses at most the memory queue, the batch in hand and the spool's
//   records since its last checkpoint (kSpoolCheckpoint).
// - A full spool (its disk space or its records) discards the newest records at once,
//   counted, so that the device's programs never wait on a spool that cannot take more.
// - Beside other destinations, each destination's ruleset queue is a disk queue (files
//   vexomain-N.*, within the destination's bound), so a server that stays connected but
//   takes records slowly holds up neither the input nor the others: its records wait on
//   disk, the newest discarded at once (counted) past the bound. Not a disk-assisted memory
//   queue: 8.2302 strands records in its disk part (above), and while it sets that part up
//   its memory fills and discards.
constexpr int kInputMemory = 500;
constexpr int kInputBatch = 128;
constexpr int kSpoolCheckpoint = 100;
// The spool's bound is its disk space (queue.maxDiskSpace), and this many records.
constexpr int kSpoolRecords = 500000;
}  // namespace

QueueLayout inputQueueLayout() {
  QueueLayout q;
  q.records = kInputMemory;
  q.dequeueBatch = kInputBatch;
  return q;
}

std::string spoolBound(const Destination& d, const ServiceConfig& config) {
  return d.spoolBytes > 0 ? std::to_string(d.spoolBytes) : config.queueMaxDiskSpace;
}

QueueLayout destinationQueueLayout(const std::string& fileName, const Destination& d,
                                   const ServiceConfig& config) {
  QueueLayout q = inputQueueLayout();
  q.type = "Disk";
  q.records = kSpoolRecords;
  q.fileName = fileName;
  q.checkpointInterval = kSpoolCheckpoint;
  q.saveOnShutdown = true;
  q.timeoutEnqueueMs = 0;  // full: the newest records go, at once and counted
  q.maxDiskSpace = spoolBound(d, config);
  return q;
}

QueueLayout spoolQueueLayout(const std::string& fileName, const Destination& d,
                             const ServiceConfig& config) {
  QueueLayout q;
  q.type = "Disk";
  q.fileName = fileName;
  q.records = kSpoolRecords;
  q.checkpointInterval = kSpoolCheckpoint;
  q.saveOnShutdown = true;
  q.timeoutEnqueueMs = 0;  // full: the newest records go, at once and counted
  q.maxDiskSpace = spoolBound(d, config);
  return q;
}

bool queueParameters(const QueueLayout& queue, const std::string& indent, std::string* out) {
  std::string fileName, maxDisk;
  if (!queue.fileName.empty() && !quoted(queue.fileName, &fileName)) return false;
  if (!queue.maxDiskSpace.empty() && !quoted(queue.maxDiskSpace, &maxDisk)) return false;
  auto number = [](int value) { return "\"" + std::to_string(value) + "\""; };
  std::string text =
      indent + "queue.type=\"" + queue.type + "\" queue.size=" + number(queue.records);
  if (queue.dequeueBatch > 0) text += " queue.dequeueBatchSize=" + number(queue.dequeueBatch);
  text += " queue.timeoutEnqueue=" + number(queue.timeoutEnqueueMs) + "\n";
  if (!fileName.empty()) {
    text += indent + "queue.filename=" + fileName + " queue.saveOnShutdown=\"" +
            (queue.saveOnShutdown ? "on" : "off") + "\"";
    if (queue.checkpointInterval > 0)
      text += " queue.checkpointInterval=" + number(queue.checkpointInterval);
    text += "\n";
  }
  if (!maxDisk.empty()) text += indent + "queue.maxDiskSpace=" + maxDisk + "\n";
  *out += text;
  return true;
}

namespace {

// The value of `+FIELD:TYPE:LENGTH:VALUE:` in `object` (a part of a queue's .qi file).
std::string qiField(const std::string& object, const std::string& field) {
  const size_t at = object.find("+" + field + ":");
  if (at == std::string::npos) return "";
  size_t start = at + field.size() + 2;
  for (int colons = 0; colons < 2; ++colons) {  // past TYPE: and LENGTH:
    start = object.find(':', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  const size_t end = object.find(':', start);
  return end == std::string::npos ? "" : object.substr(start, end - start);
}

// One disk queue whose bookkeeping file is `qiPath`: its write stream's file and offset as
// of the last bookkeeping; cuts what was written after it (a file longer than that, later
// files). False when the bookkeeping cannot be read.
bool cutToBookkeeping(const std::string& dir, const std::string& qiPath) {
  const std::string text = vexo::readSmallFile(qiPath);
  size_t at = 0;
  while ((at = text.find("<Obj:1:strm:1:", at)) != std::string::npos) {
    const size_t end = text.find(">End", at);
    const std::string object = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end;
    if (qiField(object, "tOperationsMode") == "1") continue;  // the read stream
    const std::string name = qiField(object, "pszFName");
    const long long number = atoll(qiField(object, "iCurrFNum").c_str());
    const long long offset = atoll(qiField(object, "iCurrOffs").c_str());
    if (name.empty() || name.find('/') != std::string::npos || number <= 0 || offset < 0)
      return false;
    DIR* entries = opendir(dir.c_str());
    if (entries == nullptr) return false;
    const std::string prefix = name + ".";
    while (const dirent* e = readdir(entries)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      char* rest = nullptr;
      const long long n = strtoll(e->d_name + prefix.size(), &rest, 10);
      if (rest == e->d_name + prefix.size() || *rest != '\0') continue;  // the .qi, others
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (n > number) {
        unlink(path.c_str());
      } else if (n == number && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 st.st_size > offset) {
        if (truncate(path.c_str(), offset) != 0) {
          closedir(entries);
          return false;
        }
      }
    }
    closedir(entries);
    return true;
  }
  return false;
}

}  // namespace

void cutQueueFilesToBookkeeping(const ServiceConfig& config) {
  DIR* entries = opendir(config.workDir.c_str());
  if (entries == nullptr) return;
  std::vector<std::string> books;
  while (const dirent* e = readdir(entries)) {
    const size_t length = strlen(e->d_name);
    if (length > 3 && strcmp(e->d_name + length - 3, ".qi") == 0) books.emplace_back(e->d_name);
  }
  closedir(entries);
  for (const std::string& qi : books) cutToBookkeeping(config.workDir, config.workDir + "/" + qi);
}

}  // namespace vexosyslog
