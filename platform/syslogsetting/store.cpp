// VexoSyslogSetting: loading and saving the settings file. The format is described in
// docs/settings-file.md; saving is atomic and durable (temporary file, fsync, rename).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "setting_impl.h"
#include "settings_text.h"
#include "vexo/files.h"
#include "vexo/unique_fd.h"

namespace {

using Fd = vexo::UniqueFd;

constexpr char kHeader[] = "# vexosyslog client settings, format 1 (docs/settings-file.md)\n";
constexpr char kHex[] = "0123456789abcdef";


// Every byte below 0x20, DEL and the backslash are escaped; everything else (UTF-8
// included) is written as it is, so no value can end its line or start another one.
std::string escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out->push_back('\\'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool parseInt(const std::string& text, int* value) {
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  long long parsed = strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

bool parseSwitch(const std::string& text, int* value) {
  if (text == "0" || text == "1") {
    *value = text == "1" ? 1 : 0;
    return true;
  }
  return false;
}

bool isKeyByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The known keys; each may appear once, except "facility", one line per list entry.
enum Seen { kEnable, kServer, kPort, kTransport, kTls, kFormat, kSeverity, kSeenCount };

// Parses the whole text into `settings` (a fresh object's data). False: malformed, with
// the line number in `*badLine`.
bool parse(const std::string& text, VexoSyslogSetting::Impl* settings, size_t* badLine) {
  bool seen[kSeenCount] = {};
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    *badLine = lineNumber;
    if (line.find('\0') != std::string::npos) return false;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string key = line.substr(0, eq);
    std::string raw = line.substr(eq + 1);
    for (char c : key) {
      if (!isKeyByte(c)) return false;
    }
    std::string value;
    if (!unescape(raw, &value)) return false;
    auto once = [&](Seen which) {
      if (seen[which]) return false;
      seen[which] = true;
      return true;
    };
    if (key == "enable") {
      if (!once(kEnable) || !parseSwitch(value, &settings->service)) return false;
    } else if (key == "server") {
      if (!once(kServer)) return false;
      settings->server = value;
    } else if (key == "port") {
      if (!once(kPort) || !parseInt(value, &settings->port)) return false;
    } else if (key == "transport") {
      if (!once(kTransport) || (value != "udp" && value != "tcp")) return false;
      settings->transMode = value == "tcp" ? 0 : 1;
    } else if (key == "tls") {
      if (!once(kTls) || !parseSwitch(value, &settings->ssl)) return false;
    } else if (key == "format") {
      if (!once(kFormat) || (value != "bsd" && value != "ietf")) return false;
      settings->format = value == "ietf" ? 1 : 0;
    } else if (key == "severity") {
      if (!once(kSeverity)) return false;
      settings->severity = value;
    } else if (key == "facility") {
      settings->facilities.push_back(value);
    } else {
      // Kept as written (still escaped), so that it is saved back byte for byte.
      settings->unknown.emplace_back(key, raw);
    }
  }
  return true;
}

std::string render(const VexoSyslogSetting::Impl& s) {
  std::string out = kHeader;
  out += "enable=" + std::string(s.service != 0 ? "1" : "0") + "\n";
  out += "server=" + escape(s.server) + "\n";
  out += "port=" + std::to_string(s.port) + "\n";
  out += "transport=" + std::string(s.transMode == 0 ? "tcp" : "udp") + "\n";
  out += "tls=" + std::string(s.ssl != 0 ? "1" : "0") + "\n";
  out += "format=" + std::string(s.format == 1 ? "ietf" : "bsd") + "\n";
  out += "severity=" + escape(s.severity) + "\n";
  for (const std::string& facility : s.facilities) out += "facility=" + escape(facility) + "\n";
  for (const auto& entry : s.unknown) out += entry.first + "=" + entry.second + "\n";
  return out;
}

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

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- the parsed-file cache ----------------------------------------------------------------
// Every "get" loads the file; its parsed form is kept per path and reused while the file
// is provably the same. A file whose times are within a second of the load may still
// change within the same clock tick without showing it, so it is parsed every time until
// it has settled.

struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtimeNs;
  long long ctimeNs;
  bool operator==(const FileKey& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
};

constexpr long long kSettledNs = 1000000000LL;
constexpr size_t kCachedFiles = 16;

long long nanoseconds(const struct timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

FileKey fileKey(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                 nanoseconds(st.st_ctim)};
}

struct CachedFile {
  FileKey key;
  std::shared_ptr<const VexoSyslogSetting::Impl> parsed;  // certPath left empty
};

struct FileCache {
  std::mutex mutex;
  std::map<std::string, CachedFile> files;
};

FileCache& fileCache() {
  static FileCache* cache = new FileCache;  // never destroyed: loads may come during exit
  return *cache;
}

// The file a thread loaded last, as the shared cache had it: a repeated load of an unchanged
// file takes neither the lock nor a lookup.
struct LastFile {
  std::string path;
  CachedFile file;
};
thread_local LastFile lastFile;

std::shared_ptr<const VexoSyslogSetting::Impl> cachedFile(const std::string& path,
                                                          const FileKey& key) {
  if (lastFile.file.parsed != nullptr && lastFile.file.key == key && lastFile.path == path) {
    return lastFile.file.parsed;
  }
  FileCache& cache = fileCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto found = cache.files.find(path);
  if (found == cache.files.end() || !(found->second.key == key)) return nullptr;
  lastFile.path = path;
  lastFile.file = found->second;
  return found->second.parsed;
}

// Keeps `parsed` for `path` when the file had settled before `loadStartNs` (real time).
void keepFile(const std::string& path, const FileKey& key, long long loadStartNs,
              const VexoSyslogSetting::Impl& parsed) {
  FileCache& cache = fileCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (key.mtimeNs > loadStartNs - kSettledNs || key.ctimeNs > loadStartNs - kSettledNs) {
    cache.files.erase(path);
    return;
  }
  if (cache.files.size() >= kCachedFiles) cache.files.clear();
  auto copy = std::make_shared<VexoSyslogSetting::Impl>(parsed);
  copy->certPath.clear();
  cache.files[path] = CachedFile{key, std::move(copy)};
}

long long realTimeNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return nanoseconds(ts);
}

}  // namespace

namespace vexosyslog {

bool parseSettingsText(const std::string& text, VexoSyslogSetting::Impl* settings,
                       size_t* badLine) {
  return parse(text, settings, badLine);
}

std::string renderSettingsText(const VexoSyslogSetting::Impl& settings) { return render(settings); }

}  // namespace vexosyslog

int VexoSyslogSetting::SettingLoad(std::string path) {
  // Taken before the file is looked at: anything written after it has a later time.
  long long loadStartNs = realTimeNs();
  // An unchanged file that the store kept: one stat(), nothing opened. A file that cannot
  // be looked at this way is opened below, which says why.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (std::shared_ptr<const Impl> cached = cachedFile(path, fileKey(st))) {
      std::string certPath = std::move(impl_->certPath);
      *impl_ = *cached;
      impl_->certPath = std::move(certPath);
      return 0;
    }
  }
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      // A device that was never configured: the defaults.
      std::string certPath = std::move(impl_->certPath);
      *impl_ = Impl();
      impl_->certPath = std::move(certPath);
      return 0;
    }
    syslog(LOG_ERR, "vexosyslog: cannot open settings file %s: %s", path.c_str(),
           strerror(errno));
    return -1;
  }
  bool known = fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
  FileKey key{};
  if (known) {
    key = fileKey(st);
    if (std::shared_ptr<const Impl> cached = cachedFile(path, key)) {
      std::string certPath = std::move(impl_->certPath);
      *impl_ = *cached;
      impl_->certPath = std::move(certPath);
      return 0;
    }
  }
  std::string text;
  if (!readAll(file.get(), &text)) {
    syslog(LOG_ERR, "vexosyslog: cannot read settings file %s: %s", path.c_str(),
           strerror(errno));
    return -1;
  }
  Impl loaded;
  size_t badLine = 0;
  if (!parse(text, &loaded, &badLine)) {
    syslog(LOG_ERR, "vexosyslog: settings file %s is malformed at line %zu", path.c_str(),
           badLine);
    return -1;
  }
  if (known) keepFile(path, key, loadStartNs, loaded);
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
      if (DIR* entries = fdopendir(dup(fd_.get()))) {
        while (const dirent* e = readdir(entries)) {
          if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            unlinkat(dirfd(entries), e->d_name, 0);
          }
        }
        closedir(entries);
      }
    }
    while (flock(fd_.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;
};

}  // namespace

int VexoSyslogSetting::SettingSave(std::string path) {
  std::string dir = vexo::directoryOf(path);
  if (!vexo::makeDirectories(dir, 0755)) {
    syslog(LOG_ERR, "vexosyslog: cannot create settings directory %s: %s", dir.c_str(),
           strerror(errno));
    return -1;
  }
  SaveLock saving(dir, path);
  vexo::RemoveOnExit temp;
  temp.path = path + ".tmp.XXXXXX";
  Fd file(mkostemp(&temp.path[0], O_CLOEXEC));
  if (file.get() < 0) {
    syslog(LOG_ERR, "vexosyslog: cannot create a temporary file beside %s: %s", path.c_str(),
           strerror(errno));
    temp.path.clear();
    return -1;
  }
  if (fchmod(file.get(), 0644) != 0 || !writeAll(file.get(), render(*impl_)) || fsync(file.get()) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot write settings file %s: %s", path.c_str(),
           strerror(errno));
    return -1;
  }
  if (close(file.release()) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot write settings file %s: %s", path.c_str(),
           strerror(errno));
    return -1;
  }
  if (rename(temp.path.c_str(), path.c_str()) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot replace settings file %s: %s", path.c_str(),
           strerror(errno));
    return -1;
  }
  temp.keep = true;
  // The rename is durable only once the directory entry is on disk.
  Fd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || fsync(directory.get()) != 0) {
    syslog(LOG_ERR, "vexosyslog: cannot sync settings directory %s: %s", dir.c_str(),
           strerror(errno));
    return -1;
  }
  return 0;
}
