// The store's cache of parsed settings files (settings_cache.h). Every "get" loads the
// file; its parsed form is kept per path and reused while the file is provably the same. A
// file whose times are within a second of the load may still change within the same clock
// tick without showing it, so it is parsed every time until it has settled.
#include "settings_cache.h"

#include <time.h>

#include <map>
#include <mutex>
#include <utility>

namespace vexosyslog {

namespace {

constexpr long long kSettledNs = 1000000000LL;
constexpr size_t kCachedFiles = 16;

long long nanoseconds(const struct timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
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

}  // namespace

FileKey fileKey(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                 nanoseconds(st.st_ctim)};
}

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

}  // namespace vexosyslog
