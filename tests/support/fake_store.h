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

// A command given to the forwarding service, and how many saves of the settings came before
// it: what the service was told to act on.
struct FakeServiceCommand {
  int command;  // ServiceEnable's argument: 0 start, 1 stop, 2 restart
  size_t savesBefore;
  bool operator==(const FakeServiceCommand& o) const {
    return command == o.command && savesBefore == o.savesBefore;
  }
};

// The script, to change before a request.
FakeStoreScript& FakeStore();
// Calls in order, one text each: "ServerSet(logs.example.com)", "SettingLoad(/etc/...)",
// "FacilityFilterSet(Fabric,Vault)", "ServiceGet()=1", "ServiceEnable(2)".
std::vector<std::string> FakeStoreCalls();
// What each successful SettingSave stored, in order: the saved object's fields (the results
// in them are the script's). The last one is what the "file" holds.
std::vector<FakeStoreScript> FakeStoreSaves();
// The file each of those saves wrote.
std::vector<std::string> FakeStoreSavedPaths();
// The fields of a save in one line, for comparisons that read well:
// "service=1 server=logs port=6514 trans=0 ssl=0 format=1 severity=err facilities=Fabric,Vault".
std::string StoredText(const FakeStoreScript& stored);
// The service commands given, in order.
std::vector<FakeServiceCommand> FakeStoreCommands();
// Objects constructed and destroyed since the last reset.
int FakeStoreLiveObjects();
int FakeStoreConstructed();
// Clears the calls and restores the default script.
void ResetFakeStore();

}  // namespace vexotest
