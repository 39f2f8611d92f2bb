// The store's proof, without a stat(), that a kept settings file is still the one that a
// thread last looked at: an inotify watch on the file and on every directory of its path,
// and the mount table, with nothing pending since. A process that serves many loads (the
// HTTP host's "get") pays one poll(2) of two descriptors per load instead of a walk of the
// whole path; a file, path or file system the watch cannot vouch for keeps the stat().
#pragma once

#include <memory>
#include <string>

#include "setting_impl.h"

namespace vexosyslog {

// What a stat() taken after watchedFile() is proved by later; 0: nothing (stat every time).
using WatchTicket = unsigned long;

// The parsed file at `path` (and its key) that this thread last proved with watchedNow()
// when nothing has happened to the file, its path or the mounts since; otherwise nullptr,
// and `*ticket` is what a stat() taken from now on can be proved by.
std::shared_ptr<const VexoSyslogSetting::Impl> watchedFile(const std::string& path, FileKey* key,
                                                           WatchTicket* ticket);
// A stat() taken after watchedFile() gave `ticket` found `key`, whose parsed form the cache
// holds as `parsed`: this thread's next loads of `path` may take it without a stat() while
// the watch shows nothing.
void watchedNow(const std::string& path, const FileKey& key,
                std::shared_ptr<const VexoSyslogSetting::Impl> parsed, WatchTicket ticket);

}  // namespace vexosyslog
