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
  // A device that was never configured: the defaults.
  auto loadDefaults = [this] {
    std::string certPath = std::move(impl_->certPath);
    *impl_ = Impl();
    impl_->certPath = std::move(certPath);
    return 0;
  };
  // An unchanged file that the store kept: one stat(), nothing opened; a missing one, one
  // failed stat(). A file that cannot be looked at this way is opened below, which says why.
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (std::shared_ptr<const Impl> cached =
              vexosyslog::cachedFile(path, vexosyslog::fileKey(st))) {
        std::string certPath = std::move(impl_->certPath);
        *impl_ = *cached;
        impl_->certPath = std::move(certPath);
        return 0;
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
      std::string certPath = std::move(impl_->certPath);
      *impl_ = *cached;
      impl_->certPath = std::move(certPath);
      return 0;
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
  loaded.certPath = std::move(impl_->certPath);
  *impl_ = std::move(loaded);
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

// NOLINTNEXTLINE(performance-unnecessary-value-param): the device's header takes it so
int VexoSyslogSetting::SettingSave(std::string path) {
  return vexosyslog::saveFileAtomically(path, vexosyslog::renderSettingsText(*impl_),
                                        "settings file");
}
