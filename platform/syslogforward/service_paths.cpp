// The forwarding service's paths on the device (ServiceConfig's defaults) and the files of
// its state directory.
#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

namespace {

// Not inlined, so that each device path stays one NUL-terminated string in the binary.
__attribute__((noipa)) std::string devicePath(const char* path) { return path; }

const char* const kSettingsFile = VEXO_SETTINGS_FILE;
const char* const kDestinationsFile = VEXO_DESTINATIONS_FILE;
const char* const kConfFile = VEXO_FORWARD_CONF_FILE;
const char* const kPidFile = VEXO_FORWARD_PID_FILE;
const char* const kWorkDir = VEXO_FORWARD_WORK_DIR;
const char* const kSupervisor = VEXO_SUPERVISOR_PROGRAM;
const char* const kStateDir = VEXO_FORWARD_STATE_DIR;
const char* const kDeviceCA = VEXO_DEVICE_CA_FILE;
const char* const kTlsDir = VEXO_DESTINATIONS_TLS_DIR;
const char* const kForwardUnit = "vexo-syslogforward.service";

}  // namespace

ServiceConfig::ServiceConfig()
    : settingsFile(devicePath(kSettingsFile)),
      destinationsFile(devicePath(kDestinationsFile)),
      rsyslogd(devicePath("/usr/sbin/rsyslogd")),
      confFile(devicePath(kConfFile)),
      pidFile(devicePath(kPidFile)),
      workDir(devicePath(kWorkDir)),
      inputSocket(devicePath(VEXO_FORWARD_SOCKET)),
      logSocket(devicePath(VEXO_LOG_SOCKET)),
      caFile(devicePath(kClientCAFile)),
      clientCert(devicePath(kDeviceClientCert)),
      clientKey(devicePath(kDeviceClientKey)),
      tlsDir(devicePath(kTlsDir)),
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
