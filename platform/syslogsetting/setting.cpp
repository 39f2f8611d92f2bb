// VexoSyslogSetting: construction and the plain Get and Set operations.
#include <utility>

#include "setting_impl.h"

// Keeps the settings in memory: the Set operations change the object's Impl and the Get operations
// read it back, with no file touched. Each Set of a stored field also raises that field's bit in
// `written`. SettingSave uses those bits when another writer replaced the loaded file, carrying
// over just the marked fields, and a load clears them.
VexoSyslogSetting::VexoSyslogSetting() : impl_(new Impl) {}
VexoSyslogSetting::~VexoSyslogSetting() = default;

int VexoSyslogSetting::ServiceGet() const { return impl_->service; }
int VexoSyslogSetting::ServiceSet(int enable) {
  impl_->service = enable != 0 ? 1 : 0;
  // Marked even when the value is unchanged, so a merging save still puts this object's value over
  // another writer's.
  impl_->written |= vexosyslog::kFieldService;
  return 0;
}
std::string VexoSyslogSetting::ServerGet() const { return impl_->server; }
int VexoSyslogSetting::ServerSet(std::string server) {
  impl_->server = std::move(server);
  impl_->written |= vexosyslog::kFieldServer;
  return 0;
}
int VexoSyslogSetting::PortGet() const { return impl_->port; }
int VexoSyslogSetting::PortSet(int port) {
  impl_->port = port;
  impl_->written |= vexosyslog::kFieldPort;
  return 0;
}
int VexoSyslogSetting::TransModeGet() const { return impl_->transMode; }
int VexoSyslogSetting::TransModeSet(int mode) {
  // Only 0 stays 0; 2 or -1 becomes 1, the default.
  impl_->transMode = mode == 0 ? 0 : 1;
  impl_->written |= vexosyslog::kFieldTransMode;
  return 0;
}
int VexoSyslogSetting::SSLGet() const { return impl_->ssl; }
int VexoSyslogSetting::SSLSet(int enable) {
  impl_->ssl = enable != 0 ? 1 : 0;
  impl_->written |= vexosyslog::kFieldSsl;
  return 0;
}
int VexoSyslogSetting::FormatGet() const { return impl_->format; }
int VexoSyslogSetting::FormatSet(int format) {
  // The fallback is 0 here: 2 becomes 0, and only 1 is kept.
  impl_->format = format == 1 ? 1 : 0;
  impl_->written |= vexosyslog::kFieldFormat;
  return 0;
}
std::string VexoSyslogSetting::SeverityStrGet() const { return impl_->severity; }
int VexoSyslogSetting::SeverityStrSet(std::string severity) {
  impl_->severity = std::move(severity);
  impl_->written |= vexosyslog::kFieldSeverity;
  return 0;
}
std::list<std::string> VexoSyslogSetting::FacilityFilterGet() const { return impl_->facilities; }
int VexoSyslogSetting::FacilityFilterSet(std::list<std::string> facilities) {
  impl_->facilities = std::move(facilities);
  impl_->written |= vexosyslog::kFieldFacilities;
  return 0;
}
int VexoSyslogSetting::CertPathSet(std::string directory) {
  // No `written` bit: the directory belongs to the object, and SettingLoad carries it across a
  // load.
  impl_->certPath = std::move(directory);
  return 0;
}
