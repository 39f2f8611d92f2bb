// A forwarding instance's paths inside a test's scratch directory, so that tests run
// instances of their own side by side.
#pragma once

#include <string>

#include "destinations.h"
#include "host/vexosyslogsetting.h"
#include "scratch_dir.h"
#include "service.h"
#include "setting_impl.h"

namespace vexotest {

inline vexosyslog::ServiceConfig ScratchServiceConfig(const ScratchDir& dir) {
  vexosyslog::ServiceConfig config;
  config.settingsFile = dir / "client.conf";
  config.destinationsFile = dir / "destinations.conf";
  config.confFile = dir / "etc/rsyslog-forward.conf";
  config.pidFile = dir / "run/rsyslogd.pid";
  config.workDir = dir / "spool";
  config.inputSocket = dir / "in.sock";
  config.caFile = dir / "keys/ca.crt";
  config.clientCert = dir / "keys/client.crt";
  config.clientKey = dir / "keys/client.key";
  config.tlsDir = dir / "tls";
  config.deviceCA = dir / "device/ca.crt";
  config.supervisor = VEXO_TEST_SUPERVISOR;
  config.stateDir = dir / "run";
  config.logSocket = dir / "devlog.sock";  // rsyslog's own messages: nowhere by default
  return config;
}

// Stores `s` as the settings file `path`, as "set" does; false when it cannot be saved.
inline bool StoreSettings(const VexoSyslogSetting::Impl& s, const std::string& path) {
  VexoSyslogSetting setting;
  setting.ServiceSet(s.service);
  setting.ServerSet(s.server);
  setting.PortSet(s.port);
  setting.TransModeSet(s.transMode);
  setting.SSLSet(s.ssl);
  setting.FormatSet(s.format);
  return setting.SettingSave(path) == 0;
}

// Stores destination 2 (tcp to logs.example.com port 6514) and destination 3, its backup (udp
// to 10.0.0.3), both off, as the destinations file of `config`; false when it cannot be saved.
inline bool StoreTwoAndItsBackup(const vexosyslog::ServiceConfig& config) {
  vexosyslog::Destination two, three;
  two.id = 2;
  two.server = "logs.example.com";
  two.port = 6514;
  two.transport = vexosyslog::Transport::Tcp;
  three.id = 3;
  three.server = "10.0.0.3";
  three.backupOf = 2;
  return vexosyslog::saveDestinations(config.destinationsFile, {two, three}) == 0;
}

}  // namespace vexotest
