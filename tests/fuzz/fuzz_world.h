// The world of the fuzz targets that drive the real module: a private network namespace
// (only a loopback interface, so nothing leaves the process), a private resolver
// configuration, private copies of the device's settings and key directories under the
// staged root, the forwarding service replaced by rendering its configuration, and the
// module loaded as the host loads it. Needs root (namespaces and bind mounts).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "private_resolver.h"
#include "rendering_service.h"
#include "scratch_dir.h"
#include "vexo/log_sink.h"
#include "vexo/root.h"
#include "vexo/webapi_loader.h"

namespace vexofuzz {

// The directories the module writes: the settings file's, and the certificate directories.
inline constexpr const char* kSettingsDir = VEXO_SETTINGS_DIR;
inline constexpr const char* kKeysDir = VEXO_CERTS_DIR;
inline constexpr const char* kSettingsFile = VEXO_SETTINGS_FILE;
inline constexpr const char* kClientKeysDir = VEXO_CLIENT_CA_DIR;

class World {
 public:
  // With `loopback` the namespace's loopback interface is up (for a server of the
  // target's own); down, every connection fails at once.
  explicit World(bool loopback) {
    require(geteuid() == 0, "the module fuzz targets need root (private namespaces)");
    require(access(VEXO_OPENSSL_PROGRAM, X_OK) == 0 && access(VEXO_MKCERT_SCRIPT, X_OK) == 0,
            "the root " VEXO_ROOT " is not staged: DESTDIR=" VEXO_ROOT
            " cmake --install build/fuzz --prefix /");
    require(unshare(CLONE_NEWNET) == 0, "unshare(CLONE_NEWNET)");
    if (loopback) bringUpLoopback();
    resolver_ = std::make_unique<vexotest::PrivateResolver>();  // the mount namespace too
    require(resolver_->ready(), "private resolver: " + resolver_->error());
    bindPrivate(kSettingsDir, scratch_ / "etc");
    bindPrivate(kKeysDir, scratch_ / "keys");
    vexolog::SetSocketPath((scratch_ / "log").c_str());  // no socket there: records dropped
    require(ServiceRendersOnly(), "the forwarding service is the rendering stand-in");
    std::string error;
    require(registry_.LoadFile(VEXO_FUZZ_MODULE_PATH, &error), "module not loaded: " + error);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const VEXO::ModuleRegistry& registry() const { return registry_; }
  const vexotest::ScratchDir& scratch() const { return scratch_; }

  // Back to a device that was never configured, keeping the device's own keys (making
  // them takes a while): no settings file, no client CA.
  void reset() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(kSettingsDir, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::remove_all(kClientKeysDir, ignored);
  }

 private:
  static void bringUpLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    require(fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0, "loopback interface up");
    close(fd);
    // Hundreds of connections a second, most closed by the host first: its closed ends
    // would wait out TIME_WAIT (60 s) until no local port is left for a new connection.
    // This namespace's own settings: few such ends kept, every port usable.
    writeProc("/proc/sys/net/ipv4/tcp_max_tw_buckets", "256");
    writeProc("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535");
  }

  static void writeProc(const char* path, const char* value) {
    FILE* f = fopen(path, "w");
    require(f != nullptr && fputs(value, f) >= 0 && fclose(f) == 0,
            std::string("write ") + value + " to " + path);
  }

  // `dir` under the staged root becomes a fresh directory of this process's own.
  void bindPrivate(const std::string& dir, const std::string& privateDir) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::filesystem::create_directories(privateDir, ignored);
    require(mount(privateDir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0,
            "bind mount over " + dir);
  }

  vexotest::ScratchDir scratch_;
  std::unique_ptr<vexotest::PrivateResolver> resolver_;
  VEXO::ModuleRegistry registry_;
};

// A name lookup runs on a helper thread of its own, and the C library keeps each thread's
// resolver state (a nameserver address) until that thread has ended: a leak check that
// comes while a helper is still ending sees that state as lost. It is the C library's and
// freed at thread end, so no finding.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:__res_context_send\n";
}

// The world of this process, made on first use.
inline World& world(bool loopback) {
  static World w(loopback);
  return w;
}

}  // namespace vexofuzz
