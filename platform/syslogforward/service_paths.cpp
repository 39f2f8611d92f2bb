// The forwarding service's paths on the device (ServiceConfig's defaults) and the files of
// its state directory.
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

namespace {

// Not inlined, so that each device path stays one NUL-terminated string in the binary.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

const char* const kConfFile = VEXO_ROOT "/etc/vexosyslog/rsyslog-forward.conf";
const char* const kPidFile = VEXO_ROOT "/run/vexosyslog/rsyslogd.pid";
const char* const kWorkDir = VEXO_ROOT "/var/spool/vexosyslog";
const char* const kSupervisor = VEXO_ROOT "/usr/vexo/bin/vexo-syslog-supervisor";
const char* const kStateDir = VEXO_ROOT "/run/vexosyslog";
const char* const kDeviceCA = VEXO_ROOT "/usr/vexo/etc/vexosyslog/keys/ca.crt";
const char* const kForwardUnit = "vexo-syslogforward.service";

}  // namespace

ServiceConfig::ServiceConfig()
    : rsyslogd(devicePath("/usr/sbin/rsyslogd")),
      confFile(devicePath(kConfFile)),
      pidFile(devicePath(kPidFile)),
      workDir(devicePath(kWorkDir)),
      inputSocket(devicePath(VEXO_FORWARD_SOCKET)),
      logSocket(devicePath(VEXO_LOG_SOCKET)),
      caFile(devicePath(kClientCAFile)),
      clientCert(devicePath(kDeviceClientCert)),
      clientKey(devicePath(kDeviceClientKey)),
      deviceCA(devicePath(kDeviceCA)),
      supervisor(devicePath(kSupervisor)),
      stateDir(devicePath(kStateDir)) {
  // The device reads its records from the journal and runs the instance in a unit of its
  // own; a sandbox (its paths under a root) has neither journal nor systemd of its own.
  if (sizeof(VEXO_ROOT) == 1) {
    journalState = devicePath(kWorkDir) + "/journal.state";
    systemdUnit = kForwardUnit;
  }
}

std::string statePath(const ServiceConfig& config, const char* name) {
  return config.stateDir + "/" + name;
}
}  // namespace vexosyslog
