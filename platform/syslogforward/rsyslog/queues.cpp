// The instance's queues in rsyslog's terms (docs/forwarding.md, "The queues"): a
// destination's memory queue and its spool, and their queue.* parameters.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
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
// A disk queue goes on in a new file at an eighth of its bound (at most 16 MiB): 8.2302
// removes a file only once it has read it and writes in another, so a queue whose one file
// reached the bound stays "full" when every record in it was read, and discards every record
// that comes (the status said it was full while it was empty). With eighths the files read
// go, and an empty queue keeps at most one eighth of its bound.
constexpr long long kFilesPerBound = 8;
constexpr long long kQueueFileMax = 16LL * 1024 * 1024;

long long queueFileBytes(const std::string& bound) {
  return std::min(kQueueFileMax, sizeBytes(bound) / kFilesPerBound);
}
}  // namespace

long long sizeBytes(const std::string& size) {
  char* end = nullptr;
  const long long number = strtoll(size.c_str(), &end, 10);
  if (end == size.c_str() || number < 0) return 0;
  static const struct {
    char suffix;
    long long factor;
  } kSizes[] = {{'\0', 1},      {'k', 1000},       {'K', 1024},      {'m', 1000000},
                {'M', 1048576}, {'g', 1000000000}, {'G', 1073741824}};
  for (const auto& unit : kSizes) {
    if (*end == unit.suffix && (unit.suffix == '\0' || end[1] == '\0')) return number * unit.factor;
  }
  return 0;
}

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
  q.maxFileBytes = queueFileBytes(q.maxDiskSpace);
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
  q.maxFileBytes = queueFileBytes(q.maxDiskSpace);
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
  if (!maxDisk.empty()) {
    text += indent + "queue.maxDiskSpace=" + maxDisk;
    if (queue.maxFileBytes > 0)
      text += " queue.maxFileSize=\"" + std::to_string(queue.maxFileBytes) + "\"";
    text += "\n";
  }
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

// How a record begins in a disk queue's file: rsyslog writes each as one serialised object.
constexpr char kRecordObject[] = "<Obj:1:msg:1:";
// At most this much of a file is read to count its records.
constexpr off_t kCountedBytesMax = 64 * 1024 * 1024;

// The records that `path` holds from `offset` on (the whole ones and one cut short).
long long recordsFrom(const std::string& path, off_t offset) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return 0;
  const size_t markLength = sizeof kRecordObject - 1;
  std::string text;
  char buffer[65536];
  long long records = 0;
  off_t at = offset;
  for (;;) {
    const ssize_t n = pread(file.get(), buffer, sizeof buffer, at);
    if (n <= 0 || at - offset > kCountedBytesMax) break;
    at += n;
    text.append(buffer, static_cast<size_t>(n));
    size_t found = 0;
    while ((found = text.find(kRecordObject, found)) != std::string::npos) {
      ++records;
      found += markLength;
    }
    // A mark split between two reads is found in the next.
    text.erase(0, text.size() > markLength ? text.size() - markLength + 1 : 0);
  }
  return records;
}

// The numbered files of the queue `name` in `dir` ("NAME.00000001"), by number.
std::vector<std::pair<long long, std::string>> queueFiles(const std::string& dir,
                                                          const std::string& name) {
  std::vector<std::pair<long long, std::string>> files;
  DIR* entries = opendir(dir.c_str());
  if (entries == nullptr) return files;
  const std::string prefix = name + ".";
  while (const dirent* e = readdir(entries)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    char* rest = nullptr;
    const long long n = strtoll(e->d_name + prefix.size(), &rest, 10);
    if (rest == e->d_name + prefix.size() || *rest != '\0') continue;  // the .qi, others
    files.emplace_back(n, dir + "/" + e->d_name);
  }
  closedir(entries);
  return files;
}

// One disk queue whose bookkeeping file is `qiPath`: its write stream's file and offset as
// of the last bookkeeping; cuts what was written after it (a file longer than that, later
// files) and returns how many records that was; -1 when the bookkeeping cannot be read.
long long cutToBookkeeping(const std::string& dir, const std::string& qiPath) {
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
    if (name.empty() || name.find('/') != std::string::npos || number <= 0 || offset < 0) return -1;
    long long cut = 0;
    for (const auto& [n, path] : queueFiles(dir, name)) {
      struct stat st;
      if (n > number) {
        cut += recordsFrom(path, 0);
        unlink(path.c_str());
      } else if (n == number && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 st.st_size > offset) {
        cut += recordsFrom(path, offset);
        if (truncate(path.c_str(), offset) != 0) return -1;
      }
    }
    return cut;
  }
  return -1;
}

}  // namespace

std::map<std::string, long long> cutQueueFilesToBookkeeping(const ServiceConfig& config,
                                                            const std::vector<std::string>& names) {
  std::map<std::string, long long> cut;
  for (const std::string& name : names) {
    const std::string qi = config.workDir + "/" + name + ".qi";
    struct stat st;
    if (lstat(qi.c_str(), &st) == 0) {
      const long long records = cutToBookkeeping(config.workDir, qi);
      if (records > 0) cut[name] = records;
      continue;
    }
    // No bookkeeping yet (fewer records than one checkpoint since the queue began): the
    // next instance would begin the queue afresh at the start of its first file and read
    // the killed one's records there in place of its own. Those records are cut.
    long long records = 0;
    for (const auto& file : queueFiles(config.workDir, name)) {
      records += recordsFrom(file.second, 0);
      unlink(file.second.c_str());
    }
    if (records > 0) cut[name] = records;
  }
  return cut;
}

namespace {

// The records that the queue `name`'s bookkeeping says it holds (0: none kept).
long long bookkeptRecords(const ServiceConfig& config, const std::string& name) {
  const std::string text = vexo::readSmallFile(config.workDir + "/" + name + ".qi");
  const size_t queue = text.find("<OPB:1:qqueue:1:");
  if (queue == std::string::npos) return 0;
  return std::max(0LL, atoll(qiField(text.substr(queue), "iQueueSize").c_str()));
}

}  // namespace

long long queuedFor(int id, const ServiceConfig& config) {
  const DestinationNames names = destinationNames(id);
  return bookkeptRecords(config, names.memoryFile) + bookkeptRecords(config, names.spoolFile);
}

long long dropQueuesOf(int id, const ServiceConfig& config) {
  const long long held = queuedFor(id, config);
  const DestinationNames names = destinationNames(id);
  for (const std::string& name : {names.memoryFile, names.spoolFile}) {
    for (const auto& file : queueFiles(config.workDir, name)) unlink(file.second.c_str());
    unlink((config.workDir + "/" + name + ".qi").c_str());
  }
  return held;
}

long long crashLossBound(const std::vector<Destination>& ran, const ServiceConfig& config,
                         const std::map<std::string, long long>& cut) {
  // The records in memory in front of the destinations: the input's queue and its batch in
  // hand, and on the device the main queue's, through which the journal's records come.
  long long front = kInputMemory + kInputBatch;
  if (!config.journalState.empty()) front += kInputMemory + kInputBatch;
  auto cutOf = [&cut](const std::string& name) {
    auto found = cut.find(name);
    return found == cut.end() ? 0LL : found->second;
  };
  const std::vector<const Destination*> primaries = primariesOf(ran);
  // Beside others each destination's records go on from its own queue, a batch at a time.
  const long long batch = primaries.size() > 1 ? kInputBatch : 0;
  long long most = 0;
  for (const Destination* d : primaries) {
    const DestinationNames names = destinationNames(d->id);
    most = std::max(most, batch + cutOf(names.memoryFile) + cutOf(names.spoolFile));
  }
  if (primaries.empty()) {
    // What ran is not known: as many as the most that any queue's cut end held.
    for (const auto& entry : cut) most = std::max(most, kInputBatch + entry.second);
  }
  return front + most;
}

}  // namespace vexosyslog
