// The data of one VexoSyslogSetting object, shared by the store's sources.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "host/vexosyslogsetting.h"

struct VexoSyslogSetting::Impl {
  int service = 0;
  std::string server;
  int port = 514;
  int transMode = 1;  // UDP
  int ssl = 0;
  int format = 0;  // BSD
  std::string severity;
  std::list<std::string> facilities;
  std::string certPath;
  // Lines of the settings file whose keys this version does not know, kept on save.
  std::vector<std::pair<std::string, std::string>> unknown;
};
