// The data of one VexoSyslogSetting object, shared by the store's sources.
#pragma once

#include <sys/types.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "host/vexosyslogsetting.h"

namespace vexosyslog {

// What tells one version of a file from another.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtimeNs;
  long long ctimeNs;
  bool operator==(const FileKey& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
};

// The fields of the settings that a Set operation names (Impl::written).
enum SettingField : unsigned {
  kFieldService = 1U << 0,
  kFieldServer = 1U << 1,
  kFieldPort = 1U << 2,
  kFieldTransMode = 1U << 3,
  kFieldSsl = 1U << 4,
  kFieldFormat = 1U << 5,
  kFieldSeverity = 1U << 6,
  kFieldFacilities = 1U << 7,
};

// The version of the settings file an object was loaded from (or last saved).
struct LoadedFrom {
  std::string path;  // empty: the object was not loaded from a file it can tell again
  bool existed = false;
  FileKey key{};
};

}  // namespace vexosyslog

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
  // Which file this object's values came from, and which fields it set since: a save over a
  // file that another writer replaced meanwhile applies just those fields to what is stored
  // then (store.cpp). Neither is part of what is parsed, cached or saved.
  vexosyslog::LoadedFrom loadedFrom;
  unsigned written = 0;  // vexosyslog::SettingField bits
};
