// The store's cache of parsed settings files: a file that provably did not change since it
// was parsed (device, inode, size and nanosecond times, and settled for a second) is not
// parsed again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "setting_impl.h"

namespace vexosyslog {

FileKey fileKey(const struct stat& st);
// The parsed form kept for `path` at `key` (its certPath empty), or null.
std::shared_ptr<const VexoSyslogSetting::Impl> cachedFile(const std::string& path,
                                                          const FileKey& key);
// Keeps `parsed` for `path` when the file had settled before `loadStartNs` (real time).
void keepFile(const std::string& path, const FileKey& key, long long loadStartNs,
              const VexoSyslogSetting::Impl& parsed);
// The real time in nanoseconds, taken before a load looks at the file.
long long realTimeNs();

}  // namespace vexosyslog
