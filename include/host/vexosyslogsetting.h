// The device's syslog client settings: one copy of the settings, the settings file,
// the test record and the forwarding service.
#pragma once

#include <list>
#include <memory>
#include <string>

enum _SYSLOG_SERVICE_ENABLE_CMD_tag {
  SYSLOG_SERVICE_START = 0,
  SYSLOG_SERVICE_STOP = 1,
  SYSLOG_SERVICE_RESTART = 2,
};
typedef enum _SYSLOG_SERVICE_ENABLE_CMD_tag SYSLOG_SERVICE_ENABLE_CMD;

class VexoSyslogSetting {
 public:
  // A fresh object: switch off, server "", port 514, UDP, TLS off, BSD, "" severity, no facilities.
  VexoSyslogSetting();
  VexoSyslogSetting(const VexoSyslogSetting&) = delete;
  VexoSyslogSetting& operator=(const VexoSyslogSetting&) = delete;
  ~VexoSyslogSetting();

  // Loads the settings file; a missing file gives the defaults. Negative: failure.
  int SettingLoad(std::string path);
  // Saves every setting, atomically. Negative: failure.
  int SettingSave(std::string path);

  // Service switch: 0 off, other on.
  int ServiceGet() const;
  int ServiceSet(int enable);
  std::string ServerGet() const;
  int ServerSet(std::string server);
  int PortGet() const;
  int PortSet(int port);
  // Transport mode: 0 TCP, other UDP.
  int TransModeGet() const;
  int TransModeSet(int mode);
  // TLS switch: 0 off, other on.
  int SSLGet() const;
  int SSLSet(int enable);
  // Record format: 1 IETF (RFC 5424), other BSD (RFC 3164).
  int FormatGet() const;
  int FormatSet(int format);
  // Severity filter: comma-separated severity keywords; empty means every severity.
  std::string SeverityStrGet() const;
  int SeverityStrSet(std::string severity);
  // Facility filter: the facility names of the selected device applications.
  std::list<std::string> FacilityFilterGet() const;
  int FacilityFilterSet(std::list<std::string> facilities);
  // Directory of the CA certificates that verify the server (hash-link layout).
  int CertPathSet(std::string directory);

  // Sends one test record with this object's server settings. Negative: not sent.
  int SendTestLogMsg();
  // Makes the forwarding service what the settings file says: under the service's command
  // lock the file is read again (this object's copy is not used) and the instance is
  // started or restarted from it when its switch is on, stopped when it is off; `command`
  // names the outcome for the status report. Every save comes before its own command and
  // the commands run one at a time, so the last one applies the last save. Negative: failure.
  int ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
