// The recording, scripted VexoSyslogSetting used by the module's tests in place of
// libvexosyslog: same class, same symbols, its own data.
#include "fake_store.h"

#include <mutex>
#include <string>
#include <utility>

#include "host/vexosyslogsetting.h"

namespace {

// Stands in for the settings class with data held in memory. SettingLoad copies the one script of
// the process into an object, the setters change only that object, and a successful SettingSave
// appends its fields to gSaves. A save does not feed back into the script, so a later load gives
// the scripted values again. gMutex guards the recorded lists and is not recursive, so record,
// which locks it, must be called before a method takes the lock itself.
std::mutex gMutex;
vexotest::FakeStoreScript gScript;
std::vector<std::string> gCalls;
std::vector<vexotest::FakeStoreScript> gSaves;
std::vector<std::string> gSavedPaths;
std::vector<vexotest::FakeServiceCommand> gCommands;
int gLive = 0;
int gConstructed = 0;

void record(std::string call) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back(std::move(call));
}

// Gives "Fabric,Vault" for those two items and an empty text for an empty list.
std::string joined(const std::list<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// The certificate path sits outside the values, so it shows up in the recorded calls but not in a
// save.
struct VexoSyslogSetting::Impl {
  vexotest::FakeStoreScript values;  // this object's fields; results come from gScript
  std::string certPath;
};

namespace vexotest {

// The reference stays valid across ResetFakeStore, which assigns to the same object. Results are
// read from it at each call, so a change also reaches objects that exist already.
FakeStoreScript& FakeStore() { return gScript; }

std::vector<std::string> FakeStoreCalls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls;
}

std::vector<FakeStoreScript> FakeStoreSaves() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSaves;
}

std::vector<std::string> FakeStoreSavedPaths() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSavedPaths;
}

// Leaves out the four result fields. An untouched script gives "service=0 server= port=514 trans=1
// ssl=0 format=0 severity= facilities=".
std::string StoredText(const FakeStoreScript& stored) {
  return "service=" + std::to_string(stored.service) + " server=" + stored.server +
         " port=" + std::to_string(stored.port) + " trans=" + std::to_string(stored.transMode) +
         " ssl=" + std::to_string(stored.ssl) + " format=" + std::to_string(stored.format) +
         " severity=" + stored.severity + " facilities=" + joined(stored.facilities);
}

std::vector<FakeServiceCommand> FakeStoreCommands() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCommands;
}

int FakeStoreLiveObjects() { return gLive; }
int FakeStoreConstructed() { return gConstructed; }

void ResetFakeStore() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.clear();
  gSaves.clear();
  gSavedPaths.clear();
  gCommands.clear();
  // gLive is not cleared with the rest: an object that outlives the reset still takes one off when
  // it is destroyed.
  gScript = FakeStoreScript();
  gConstructed = 0;
}

}  // namespace vexotest

// A fresh object has the store's defaults, as the real one.
VexoSyslogSetting::VexoSyslogSetting() : impl_(new Impl) {
  ++gLive;
  ++gConstructed;
}
VexoSyslogSetting::~VexoSyslogSetting() { --gLive; }

int VexoSyslogSetting::SettingLoad(std::string path) {
  record("SettingLoad(" + path + ")");
  // A positive result loads as well; a negative one leaves the object's fields as they were. The
  // path is recorded but no file is read.
  if (gScript.loadResult >= 0) {
    impl_->values = gScript;
  }
  return gScript.loadResult;
}

int VexoSyslogSetting::SettingSave(std::string path) {
  record("SettingSave(" + path + ")");
  // Only 0 counts as stored. Both lists grow under one lock, so entry i of the paths belongs to
  // entry i of the saves.
  if (gScript.saveResult == 0) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSaves.push_back(impl_->values);
    gSavedPaths.push_back(path);
  }
  return gScript.saveResult;
}

// Defines a getter and setter pair over one int field. The getter's record holds the value it
// answers, as in "PortGet()=514", the setter's its argument, as in "PortSet(6514)". Values are
// taken unchecked, and the setter returns 0.
#define FAKE_INT_FIELD(Get, Set, field)                       \
  int VexoSyslogSetting::Get() const {                        \
    record(#Get "()=" + std::to_string(impl_->values.field)); \
    return impl_->values.field;                               \
  }                                                           \
  int VexoSyslogSetting::Set(int value) {                     \
    record(#Set "(" + std::to_string(value) + ")");           \
    impl_->values.field = value;                              \
    return 0;                                                 \
  }

FAKE_INT_FIELD(ServiceGet, ServiceSet, service)
FAKE_INT_FIELD(PortGet, PortSet, port)
FAKE_INT_FIELD(TransModeGet, TransModeSet, transMode)
FAKE_INT_FIELD(SSLGet, SSLSet, ssl)
FAKE_INT_FIELD(FormatGet, FormatSet, format)
#undef FAKE_INT_FIELD

std::string VexoSyslogSetting::ServerGet() const {
  record("ServerGet()=" + impl_->values.server);
  return impl_->values.server;
}
int VexoSyslogSetting::ServerSet(std::string server) {
  // Recorded first, since the move below leaves the argument's content unspecified.
  record("ServerSet(" + server + ")");
  impl_->values.server = std::move(server);
  return 0;
}
std::string VexoSyslogSetting::SeverityStrGet() const {
  record("SeverityStrGet()=" + impl_->values.severity);
  return impl_->values.severity;
}
int VexoSyslogSetting::SeverityStrSet(std::string severity) {
  record("SeverityStrSet(" + severity + ")");
  impl_->values.severity = std::move(severity);
  return 0;
}
std::list<std::string> VexoSyslogSetting::FacilityFilterGet() const {
  record("FacilityFilterGet()=" + joined(impl_->values.facilities));
  return impl_->values.facilities;
}
int VexoSyslogSetting::FacilityFilterSet(std::list<std::string> facilities) {
  record("FacilityFilterSet(" + joined(facilities) + ")");
  impl_->values.facilities = std::move(facilities);
  return 0;
}
int VexoSyslogSetting::CertPathSet(std::string directory) {
  record("CertPathSet(" + directory + ")");
  impl_->certPath = std::move(directory);
  return 0;
}
int VexoSyslogSetting::SendTestLogMsg() {
  record("SendTestLogMsg()");
  return gScript.sendResult;
}
int VexoSyslogSetting::ServiceEnable(SYSLOG_SERVICE_ENABLE_CMD command) {
  record("ServiceEnable(" + std::to_string(static_cast<int>(command)) + ")");
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // The number of saves so far shows the order of saving and commanding: one save and then a
    // restart gives {2, 1}, a restart before any save {2, 0}. The command is kept even when the
    // scripted result is a failure.
    gCommands.push_back({static_cast<int>(command), gSaves.size()});
  }
  return gScript.enableResult;
}
