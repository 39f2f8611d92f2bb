// A VexoSyslogSetting that records every call and answers as a test scripted.
#pragma once

#include <list>
#include <string>
#include <vector>

namespace vexotest {

// What a fake settings object starts with after SettingLoad, and what the scripted
// operations return. One script serves every object of the process.
struct FakeStoreScript {
  int loadResult = 0;
  int saveResult = 0;
  int sendResult = 0;
  int enableResult = 0;
  // The "file": what SettingLoad puts into the object.
  int service = 0;
  std::string server;
  int port = 514;
  int transMode = 1;
  int ssl = 0;
  int format = 0;
  std::string severity;
  std::list<std::string> facilities;
};

// The script, to change before a request.
FakeStoreScript& FakeStore();
// Calls in order, one text each: "ServerSet(logs.example.com)", "SettingLoad(/etc/...)",
// "FacilityFilterSet(Fabric,Vault)", "ServiceGet()=1", "ServiceEnable(2)".
std::vector<std::string> FakeStoreCalls();
// Objects constructed and destroyed since the last reset.
int FakeStoreLiveObjects();
int FakeStoreConstructed();
// Clears the calls and restores the default script.
void ResetFakeStore();

}  // namespace vexotest
