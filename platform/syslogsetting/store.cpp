// VexoSyslogSetting: loading the settings file (through the cache of parsed files) and saving
// it atomically and durably (temporary file, fsync, rename), as the destinations file is
// saved too. Its text: settings_text.cpp.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "destinations.h"
#include "setting_impl.h"
#include "settings_cache.h"
#include "settings_text.h"
#include "settings_watch.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/unique_fd.h"

namespace {

using Fd = vexo::UniqueFd;

bool readAll(int fd, std::string* out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the device's header takes it so
int VexoSyslogSetting::SettingLoad(std::string path) {
  // Taken before the file is looked at: anything written after it has a later time.
  long long loadStartNs = vexosyslog::realTimeNs();
  // This object becomes `values`, loaded from `from`; its certificate directory stays.
  auto take = [this, &path](const Impl& values, bool existed, const vexosyslog::FileKey& key) {
    std::string certPath = std::move(impl_->certPath);
    *impl_ = values;
    impl_->certPath = std::move(certPath);
    impl_->loadedFrom = vexosyslog::LoadedFrom{path, existed, key};
    impl_->written = 0;
    return 0;
  };
  // A device that was never configured: the defaults.
  auto loadDefaults = [&take] { return take(Impl(), false, vexosyslog::FileKey{}); };
  // A kept file that the watch shows untouched, with its path and the mounts, since this
  // thread's last stat() of it: not even a stat() (settings_watch.h).
  vexosyslog::FileKey provenKey{};
  vexosyslog::WatchTicket ticket = 0;
  if (std::shared_ptr<const Impl> proven = vexosyslog::watchedFile(path, &provenKey, &ticket)) {
    return take(*proven, true, provenKey);
  }
  // An unchanged file that the store kept: one stat(), nothing opened; a missing one, one
  // failed stat(). A file that cannot be looked at this way is opened below, which says why.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      const vexosyslog::FileKey key = vexosyslog::fileKey(st);
      if (std::shared_ptr<const Impl> cached = vexosyslog::cachedFile(path, key)) {
        vexosyslog::watchedNow(path, key, cached, ticket);
        return take(*cached, true, key);
      }
    }
  } else if (errno == ENOENT) {
    return loadDefaults();
  }
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return loadDefaults();  // removed since the stat()
    syslog(LOG_ERR, "vexosyslog: cannot open settings file %s: %s", path.c_str(),
           vexo::errnoText(errno).c_str());
    return -1;
  }
  bool known = fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
  vexosyslog::FileKey key{};
  if (known) {
    key = vexosyslog::fileKey(st);
    if (std::shared_ptr<const Impl> cached = vexosyslog::cachedFile(path, key)) {
      return take(*cached, true, key);
    }
  }
  std::string text;
  if (!readAll(file.get(), &text)) {
    syslog(LOG_ERR, "vexosyslog: cannot read settings file %s: %s", path.c_str(),
           vexo::errnoText(errno).c_str());
    return -1;
  }
  Impl loaded;
  size_t badLine = 0;
  if (!vexosyslog::parseSettingsText(text, &loaded, &badLine)) {
    syslog(LOG_ERR, "vexosyslog: settings file %s is malformed at line %zu", path.c_str(), badLine);
    return -1;
  }
  if (known) vexosyslog::keepFile(path, key, loadStartNs, loaded);
  take(loaded, true, key);
  // A file whose version cannot be told (not a regular file) is never taken for unchanged.
  if (!known) impl_->loadedFrom.path.clear();
  return 0;
}

namespace {

// Held shared on the settings directory while a save's temporary file exists. A save that
// gets it exclusively first knows that no other save is under way, so the temporary files
// of the settings file that it finds are those of saves that were killed: it removes them.
// Without the lock (a directory that cannot be opened or locked) the save goes on alone.
class SaveLock {
 public:
  SaveLock(const std::string& dir, const std::string& path)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
      vexo::removeEntries(dir, [&prefix](int, const char* name) {
        return strncmp(name, prefix.c_str(), prefix.size()) == 0;
      });
    }
    while (flock(fd_.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;
};

}  // namespace

namespace vexosyslog {

int saveFileAtomically(const std::string& path, const std::string& text, const char* what) {
  std::string dir = vexo::directoryOf(path);
  if (!vexo::makeDirectories(dir, 0755)) {
    syslog(LOG_ERR, "vexosyslog: cannot create settings directory %s: %s", dir.c_str(),
           vexo::errnoText(errno).c_str());
    return -1;
  }
  SaveLock saving(dir, path);
  const vexo::WriteResult written =
      vexo::writeFileAtomic(path, text, 0644, vexo::kWriteSyncFile | vexo::kWriteSyncDirectory);
  switch (written.failed) {
    case vexo::WriteStep::kNone:
      return 0;
    case vexo::WriteStep::kTemporary:
      syslog(LOG_ERR, "vexosyslog: cannot create a temporary file beside %s: %s", path.c_str(),
             vexo::errnoText(written.error).c_str());
      break;
    case vexo::WriteStep::kRename:
      syslog(LOG_ERR, "vexosyslog: cannot replace %s %s: %s", what, path.c_str(),
             vexo::errnoText(written.error).c_str());
      break;
    case vexo::WriteStep::kSyncDirectory:
      syslog(LOG_ERR, "vexosyslog: cannot sync settings directory %s: %s", dir.c_str(),
             vexo::errnoText(written.error).c_str());
      break;
    case vexo::WriteStep::kDirectory:
    case vexo::WriteStep::kWrite:
      syslog(LOG_ERR, "vexosyslog: cannot write %s %s: %s", what, path.c_str(),
             vexo::errnoText(written.error).c_str());
      break;
  }
  return -1;
}

}  // namespace vexosyslog

namespace {

using Impl = VexoSyslogSetting::Impl;

// Whether the file at `path` is still the version `from` names.
bool unchangedSince(const std::string& path, const vexosyslog::LoadedFrom& from) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT && !from.existed;
  return from.existed && S_ISREG(st.st_mode) && vexosyslog::fileKey(st) == from.key;
}

// `stored` with the fields that `mine` set (its `written` bits) taken from `mine`.
void applyWritten(const Impl& mine, Impl* stored) {
  using namespace vexosyslog;
  const unsigned w = mine.written;
  if ((w & kFieldService) != 0) stored->service = mine.service;
  if ((w & kFieldServer) != 0) stored->server = mine.server;
  if ((w & kFieldPort) != 0) stored->port = mine.port;
  if ((w & kFieldTransMode) != 0) stored->transMode = mine.transMode;
  if ((w & kFieldSsl) != 0) stored->ssl = mine.ssl;
  if ((w & kFieldFormat) != 0) stored->format = mine.format;
  if ((w & kFieldSeverity) != 0) stored->severity = mine.severity;
  if ((w & kFieldFacilities) != 0) stored->facilities = mine.facilities;
}

}  // namespace

namespace vexosyslog {
namespace {
thread_local const std::string* tSettingsWriters = nullptr;
}

SettingsWriters::SettingsWriters(const std::string& settingsFile)
    : lock_(std::make_unique<vexo::FileLock>(settingsFile + ".lock")),
      previous_(tSettingsWriters),
      path_(settingsFile) {
  if (lock_->held()) tSettingsWriters = &path_;
}
SettingsWriters::~SettingsWriters() { tSettingsWriters = previous_; }
bool SettingsWriters::held() const { return lock_->held(); }
const std::string* settingsWritersHeld() { return tSettingsWriters; }

}  // namespace vexosyslog

// Saves run one at a time across processes and threads, under "<settings file>.lock", from
// their look at the file to its replacement. A save by an object that was loaded from this
// file, which another writer replaced since, is a load-modify-save that came second: it
// applies just the fields this object set to what is stored now, so that two writers at
// once end as one of their two orders would, and neither's change is lost. An object that
// was not loaded from it saves every field, as it always did.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the device's header takes it so
int VexoSyslogSetting::SettingSave(std::string path) {
  // Under a change that holds the writers' lock already (SettingsWriters), in this thread.
  const std::string* held = vexosyslog::settingsWritersHeld();
  std::unique_ptr<vexo::FileLock> writers;
  if (held == nullptr || *held != path) writers = std::make_unique<vexo::FileLock>(path + ".lock");
  if (impl_->loadedFrom.path == path && !unchangedSince(path, impl_->loadedFrom)) {
    VexoSyslogSetting stored;
    // A stored file that cannot be read now is replaced whole, as before.
    if (stored.SettingLoad(path) == 0) {
      applyWritten(*impl_, stored.impl_.get());
      stored.impl_->certPath = std::move(impl_->certPath);
      stored.impl_->written = impl_->written;
      *impl_ = std::move(*stored.impl_);
    }
  }
  const std::string text = vexosyslog::renderSettingsText(*impl_);
  // The same text as stored: nothing to write (a fleet tool's second run wears no flash).
  struct stat now;
  const bool same = stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                    static_cast<size_t>(now.st_size) == text.size() &&
                    vexo::readSmallFile(path) == text;
  if (!same && vexosyslog::saveFileAtomically(path, text, "settings file") != 0) return -1;
  // What this object holds is now the stored version: a further save starts from it.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    impl_->loadedFrom = vexosyslog::LoadedFrom{path, true, vexosyslog::fileKey(st)};
    impl_->written = 0;
  } else {
    impl_->loadedFrom.path.clear();
  }
  return 0;
}
