// The store's watch of a kept settings file (settings_watch.h).
//
// The kernel queues an inotify event within the very system call that writes, truncates,
// renames, creates, removes or changes the attributes of a watched file or of an entry of a
// watched directory, before that call returns. So a change that was made before a load began
// is either still pending on the descriptor or was read off by a thread that moved the
// generation on first; and a mount over a directory of the path shows on the thread's own
// descriptor of the mount table. A thread that finds neither proves its last stat() still
// true without walking the path again.
#include "settings_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vexosyslog {

namespace {

// A directory of the path: an entry made, removed or renamed in it (another file or directory
// put in the place of one of the path), its permissions, itself gone or moved. Never through
// a symbolic link.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;
// The file: written or truncated through any of its names, its attributes, itself gone.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// A file system whose every change passes through this kernel's inotify: not a network or
// FUSE one, nor an overlay whose layers can change beneath it.
bool localFileSystem(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The process's one inotify descriptor and what it watches.
struct Watcher {
  std::mutex mutex;  // guards everything but `fd`'s reads and `generation`
  std::atomic<int> fd{-1};
  bool failed = false;  // no inotify for this process: stat() every time
  std::string path;     // the settings path watched
  bool watchable = false;
  std::vector<int> watches;
  // Moved on before pending events are read off: a proof of an older generation is void.
  std::atomic<unsigned long> generation{1};
};

// What a thread last proved by a stat(), and its own descriptor of the mount table (reading
// a change off it is this thread's alone).
struct Proven {
  std::string path;
  FileKey key;
  std::shared_ptr<const VexoSyslogSetting::Impl> parsed;
  unsigned long generation = 0;  // 0: nothing proved
  std::string statted;           // the path of the thread's last load that took a stat()
  int mounts = -1;
  ~Proven() {
    if (mounts >= 0) ::close(mounts);
  }
};

thread_local Proven tProven;

Watcher& watcher();

// A forked child shares the parent's descriptors: it reads nothing off them, and watches
// afresh should it load a file many times.
void lockForFork() { watcher().mutex.lock(); }
void unlockAfterFork() { watcher().mutex.unlock(); }
void resetInChild() {
  Watcher& w = watcher();
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  w.failed = false;
  w.path.clear();
  w.watchable = false;
  w.watches.clear();
  w.generation.fetch_add(1);
  if (tProven.mounts >= 0) ::close(tProven.mounts);
  tProven.mounts = -1;
  tProven.generation = 0;
  w.mutex.unlock();
}

Watcher& watcher() {
  static Watcher* w = [] {
    auto* made = new Watcher;  // never destroyed: loads may come during exit
    pthread_atfork(lockForFork, unlockAfterFork, resetInChild);
    return made;
  }();
  return *w;
}

void drain(int fd) {
  alignas(struct inotify_event) char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Watches every directory of `path` and the file; false when one of them cannot be (a
// relative path, a symbolic link, a file system of another kind, a limit reached).
bool watchPath(Watcher& w, const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  auto add = [&w](const char* name, uint32_t events) {
    if (!localFileSystem(name)) return false;
    int wd = inotify_add_watch(w.fd, name, events);
    if (wd < 0) return false;
    w.watches.push_back(wd);
    return true;
  };
  if (!add("/", kDirectoryEvents)) return false;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (directory.back() == '/' || directory.size() < 2) return false;  // "//" in the path
    const std::string last = directory.substr(directory.rfind('/') + 1);
    if (last == "." || last == "..") return false;
    if (!add(directory.c_str(), kDirectoryEvents)) return false;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return add(path.c_str(), kFileEvents);
}

// Under the mutex: the ticket for a stat() taken from now on, once whatever happened has
// been read off and the path is watched again; 0 when the path cannot be watched.
WatchTicket prepare(Watcher& w, const std::string& path, Proven& t) {
  if (w.failed) return 0;
  if (w.fd < 0) {
    w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) {
      w.failed = true;
      return 0;
    }
  }
  if (t.mounts < 0) {
    t.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (t.mounts < 0) return 0;
  }
  struct pollfd pending = {w.fd, POLLIN, 0};
  if (w.path != path || ::poll(&pending, 1, 0) != 0) {
    w.generation.fetch_add(1);
    if (w.path != path) {
      for (int wd : w.watches) inotify_rm_watch(w.fd, wd);
      w.watches.clear();
    }
    drain(w.fd);
    // Whatever happens from here on stays pending for the next load.
    w.path = path;
    w.watchable = watchPath(w, path);
  }
  return w.watchable ? w.generation.load() : 0;
}

}  // namespace

std::shared_ptr<const VexoSyslogSetting::Impl> watchedFile(const std::string& path, FileKey* key,
                                                           WatchTicket* ticket) {
  *ticket = 0;
  Watcher& w = watcher();
  Proven& t = tProven;
  if (t.generation != 0 && t.path == path) {
    // Pending events first, then the generation: events read off meanwhile moved it on.
    struct pollfd fds[2] = {{w.fd.load(), POLLIN, 0}, {t.mounts, POLLPRI, 0}};
    if (::poll(fds, 2, 0) == 0 && w.generation.load() == t.generation) {
      *key = t.key;
      return t.parsed;
    }
  }
  t.generation = 0;
  t.parsed.reset();
  // A path that this thread loads once (a command run once) is never watched.
  if (t.statted != path) {
    t.statted = path;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  *ticket = prepare(w, path, t);
  return nullptr;
}

void watchedNow(const std::string& path, const FileKey& key,
                std::shared_ptr<const VexoSyslogSetting::Impl> parsed, WatchTicket ticket) {
  if (ticket == 0 || parsed == nullptr) return;
  Proven& t = tProven;
  t.path = path;
  t.key = key;
  t.parsed = std::move(parsed);
  t.generation = ticket;
}

}  // namespace vexosyslog
