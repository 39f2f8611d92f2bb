// The further destinations' web API: each request is checked field by field (a table of the
// fields in the order that decides which fault wins), then against what is stored (the ids,
// the backups, the maximum), saved under the destinations file's edit lock, and applied by
// the forwarding service's command as the syslog client's "set" applies its own settings.
#include "destinations_api.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/vexosyslogsetting.h"
#include "service_internal.h"
#include "vexo/files.h"

namespace vexosyslog {
namespace {

enum class FieldType { Id, Bool, Port, String, AppFilter, BackupOf };

// One field of a destination object.
struct FieldRule {
  const char* name;
  FieldType type;
  bool required;  // for a new destination; a change keeps what is stored for an absent one
};
const FieldRule kFields[] = {
    /* name, type, required */
    {"id", FieldType::Id, false},
    {"enable", FieldType::Bool, true},
    {"server", FieldType::String, true},
    {"port", FieldType::Port, true},
    {"transport", FieldType::String, true},
    {"format", FieldType::String, true},
    {"level_filter", FieldType::String, true},
    {"app_filter", FieldType::AppFilter, true},
    {"backup_of", FieldType::BackupOf, true},
};

// A refusal: code 120 naming the destination (null: a new one), the field and why.
DestinationsReply refusal(int destination, const std::string& name, const std::string& reason) {
  DestinationsReply r;
  r.code = 120;
  r.data = Json::Value(Json::objectValue);
  r.data["destination"] = destination != 0 ? Json::Value(destination) : Json::Value();
  r.data["name"] = name;
  r.data["reason"] = reason;
  return r;
}

DestinationsReply success(const Json::Value& data) {
  DestinationsReply r;
  r.data = data;
  return r;
}

DestinationsReply failure(int code) {
  DestinationsReply r;
  r.code = code;
  return r;
}

bool hasType(const Json::Value& v, FieldType type) {
  switch (type) {
    case FieldType::Id:
    case FieldType::Port:
      return v.isInt();
    case FieldType::Bool:
      return v.isBool();
    case FieldType::String:
      return v.isString();
    case FieldType::AppFilter:
      if (!v.isObject()) return false;
      for (const std::string& key : v.getMemberNames()) {
        if (!v[key].isBool()) return false;
      }
      return true;
    case FieldType::BackupOf:
      return v.isNull() || v.isInt();
  }
  return false;
}

Json::Value appFilterOf(const std::list<std::string>& facilities) {
  Json::Value out(Json::objectValue);
  for (const Application& k : kApplications) {
    out[k.key] = std::find(facilities.begin(), facilities.end(), k.facility) != facilities.end();
  }
  return out;
}

Json::Value destinationJson(const Destination& d) {
  Json::Value v(Json::objectValue);
  v["id"] = d.id;
  v["enable"] = d.enable;
  v["server"] = d.server;
  v["port"] = d.port;
  v["transport"] = transportName(d.transport);
  v["format"] = formatName(d.format);
  v["level_filter"] = d.severity;
  v["app_filter"] = appFilterOf(d.facilities);
  v["backup_of"] = d.backupOf != 0 ? Json::Value(d.backupOf) : Json::Value();
  return v;
}

// Destination 1 as the syslog client's settings hold it; false when they cannot be read.
bool loadFirst(const ServiceConfig& config, Destination* first) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(config.settingsFile) < 0) return false;
  *first = firstDestination(setting);
  return true;
}

// Held on "<destinations file>.lock" from a change's load to its save, so that two changes
// at once never save over each other: the second loads what the first saved.
class EditLock {
 public:
  explicit EditLock(const std::string& destinationsFile) {
    const std::string path = destinationsFile + ".lock";
    if (!vexo::makeDirectories(vexo::directoryOf(path), 0755)) return;
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_.get() < 0) return;
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }
  bool held() const { return fd_.get() >= 0; }

 private:
  Fd fd_;
};

// Whether the instance runs for these destinations (some destination takes records).
bool anyOn(const Destination& first, const std::vector<Destination>& further) {
  std::vector<Destination> all = {first};
  all.insert(all.end(), further.begin(), further.end());
  return forwardsAny(all);
}

// Applies what is stored now, as the syslog client's "set" does after its save: a restart
// when forwarding ran before (5004 when it fails), a start when it did not (5002), a stop
// when nothing is on any more (5003).
DestinationsReply apply(bool wasOn, bool isOn, const ServiceConfig& config,
                        const Json::Value& data) {
  SYSLOG_SERVICE_ENABLE_CMD command = !isOn   ? SYSLOG_SERVICE_STOP
                                      : wasOn ? SYSLOG_SERVICE_RESTART
                                              : SYSLOG_SERVICE_START;
  if (serviceApplyStored(command, config) < 0) {
    syslog(LOG_ERR, "vexosyslog: destinations saved, but forwarding did not %s",
           command == SYSLOG_SERVICE_STOP      ? "stop"
           : command == SYSLOG_SERVICE_RESTART ? "restart"
                                               : "start");
    return failure(command == SYSLOG_SERVICE_STOP      ? 5003
                   : command == SYSLOG_SERVICE_RESTART ? 5004
                                                       : 5002);
  }
  return success(data);
}

// Whether `id` is among the stored destinations (destination 1 always is).
const Destination* findStored(const std::vector<Destination>& further, int id) {
  for (const Destination& d : further) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// The id that a request's "id" names: 0 with `refused` set when it is not one of 2 to 8.
int furtherId(const Json::Value& id, int shown, DestinationsReply* refused) {
  if (!id.isInt()) {
    *refused = refusal(shown, "id", id.isNull() ? "required" : "type");
    return 0;
  }
  const int n = id.asInt();
  if (n == kFirstDestination) {
    *refused = refusal(n, "id",
                       "is the syslog client's own destination, changed through "
                       "VEXO.Core.SyslogClient \"set\"");
    return 0;
  }
  if (n < kFirstDestination || n > kMaxDestination) {
    *refused = refusal(0, "id", "must be 2 to 8");
    return 0;
  }
  return n;
}

}  // namespace

DestinationsReply destinationsList(const ServiceConfig& config) {
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) || loadDestinations(config.destinationsFile, &further) < 0) {
    return failure(5001);
  }
  Json::Value list(Json::arrayValue);
  Json::Value one = destinationJson(first);
  one["primary"] = true;
  list.append(one);
  for (const Destination& d : further) list.append(destinationJson(d));
  Json::Value data(Json::objectValue);
  data["max"] = kMaxDestination;
  data["destinations"] = list;
  return success(data);
}

DestinationsReply destinationsSet(const Json::Value& params, const ServiceConfig& config) {
  const Json::Value& given = params["destination"];
  if (!given.isObject()) return refusal(0, "destination", given.isNull() ? "required" : "type");
  // The destination the refusals name: the id asked for when it is a number.
  const int shown = given["id"].isInt() ? given["id"].asInt() : 0;
  for (const std::string& name : given.getMemberNames()) {
    if (std::none_of(std::begin(kFields), std::end(kFields),
                     [&](const FieldRule& f) { return name == f.name; })) {
      return refusal(shown, name, "unknown field");
    }
  }
  for (const FieldRule& f : kFields) {
    if (given.isMember(f.name) && !hasType(given[f.name], f.type)) {
      return refusal(shown, f.name, "type");
    }
  }
  const bool isNew = !given.isMember("id");
  int id = 0;
  if (!isNew) {
    DestinationsReply refused;
    id = furtherId(given["id"], shown, &refused);
    if (id == 0) return refused;
  } else {
    for (const FieldRule& f : kFields) {
      if (f.required && !given.isMember(f.name)) return refusal(0, f.name, "required");
    }
  }
  // The values, in field order.
  std::string why;
  if (given.isMember("server") &&
      classifyServer(given["server"].asString(), &why) == ServerKind::Invalid) {
    return refusal(id, "server", "is not a host name or an address");
  }
  if (given.isMember("port") && (given["port"].asInt() < 1 || given["port"].asInt() > 65535)) {
    return refusal(id, "port", "must be 1 to 65535");
  }
  Transport transport = Transport::Udp;
  if (given.isMember("transport") && !parseTransport(given["transport"].asString(), &transport)) {
    return refusal(id, "transport", "must be udp, tcp or tls");
  }
  Format format = Format::Bsd;
  if (given.isMember("format") && !parseFormat(given["format"].asString(), &format)) {
    return refusal(id, "format", "must be bsd or ietf");
  }
  if (given.isMember("level_filter") &&
      !severityFilterValid(given["level_filter"].asString(), &why)) {
    // "severity filter: unknown word "x"": the field is named already.
    return refusal(id, "level_filter", why.substr(why.find(':') + 2));
  }
  if (given.isMember("app_filter")) {
    for (const std::string& key : given["app_filter"].getMemberNames()) {
      if (std::none_of(std::begin(kApplications), std::end(kApplications),
                       [&](const Application& k) { return key == k.key; })) {
        return refusal(id, "app_filter." + key, "unknown field");
      }
    }
  }
  const Json::Value& backupOf = given["backup_of"];
  if (backupOf.isInt() &&
      (backupOf.asInt() < kFirstDestination || backupOf.asInt() > kMaxDestination)) {
    return refusal(id, "backup_of", "must be null or 1 to 8");
  }

  // Against what is stored, from load to save under the edit lock.
  EditLock lock(config.destinationsFile);
  if (!lock.held()) {
    syslog(LOG_ERR, "vexosyslog: cannot lock the destinations file %s",
           config.destinationsFile.c_str());
    return failure(5001);
  }
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) || loadDestinations(config.destinationsFile, &further) < 0) {
    return failure(5001);
  }
  const bool wasOn = anyOn(first, further);
  Destination changed;
  if (isNew) {
    for (int n = kFirstDestination + 1; n <= kMaxDestination && id == 0; ++n) {
      if (findStored(further, n) == nullptr) id = n;
    }
    if (id == 0) return refusal(0, "id", "is the maximum of 8 destinations");
    changed.id = id;
  } else {
    const Destination* stored = findStored(further, id);
    if (stored == nullptr) return refusal(id, "id", "names a destination that does not exist");
    changed = *stored;
  }
  if (given.isMember("enable")) changed.enable = given["enable"].asBool();
  if (given.isMember("server")) changed.server = given["server"].asString();
  if (given.isMember("port")) changed.port = given["port"].asInt();
  if (given.isMember("transport")) changed.transport = transport;
  if (given.isMember("format")) changed.format = format;
  if (given.isMember("level_filter")) changed.severity = given["level_filter"].asString();
  if (given.isMember("app_filter")) {
    changed.facilities.clear();
    for (const Application& k : kApplications) {
      if (given["app_filter"][k.key].asBool()) changed.facilities.push_back(k.facility);
    }
  }
  if (given.isMember("backup_of")) changed.backupOf = backupOf.isInt() ? backupOf.asInt() : 0;
  if (changed.backupOf != 0) {
    if (changed.backupOf != kFirstDestination && findStored(further, changed.backupOf) == nullptr) {
      return refusal(isNew ? 0 : id, "backup_of", "names a destination that does not exist");
    }
    // Up the chain of primaries from the new one: reaching this one again is a cycle.
    int up = changed.backupOf;
    for (int steps = 0; up != 0 && steps <= kMaxDestination; ++steps) {
      if (up == id) return refusal(isNew ? 0 : id, "backup_of", "would make a cycle of backups");
      const Destination* p = findStored(further, up);
      up = p != nullptr ? p->backupOf : 0;
    }
  }
  if (changed.enable && changed.tls() && access(config.caFile.c_str(), R_OK) != 0) {
    return refusal(isNew ? 0 : id, "transport",
                   "needs the server's CA certificate, which is not installed");
  }
  std::vector<Destination> next;
  for (const Destination& d : further) {
    if (d.id != id) next.push_back(d);
  }
  next.push_back(changed);
  if (saveDestinations(config.destinationsFile, next) < 0) return failure(5001);
  Json::Value data(Json::objectValue);
  data["id"] = id;
  return apply(wasOn, anyOn(first, next), config, data);
}

DestinationsReply destinationsRemove(const Json::Value& params, const ServiceConfig& config) {
  DestinationsReply refused;
  const int shown = params["id"].isInt() ? params["id"].asInt() : 0;
  if (shown == kFirstDestination) {
    return refusal(shown, "id", "is the syslog client's own destination; it cannot be removed");
  }
  const int id = furtherId(params["id"], shown, &refused);
  if (id == 0) return refused;
  EditLock lock(config.destinationsFile);
  if (!lock.held()) return failure(5001);
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) || loadDestinations(config.destinationsFile, &further) < 0) {
    return failure(5001);
  }
  if (findStored(further, id) == nullptr) {
    return refusal(id, "id", "names a destination that does not exist");
  }
  for (const Destination& d : further) {
    if (d.backupOf == id) {
      return refusal(id, "id", "destination " + std::to_string(d.id) + " is its backup");
    }
  }
  const bool wasOn = anyOn(first, further);
  further.erase(std::remove_if(further.begin(), further.end(),
                               [&](const Destination& d) { return d.id == id; }),
                further.end());
  if (saveDestinations(config.destinationsFile, further) < 0) return failure(5001);
  return apply(wasOn, anyOn(first, further), config, Json::Value(Json::objectValue));
}

DestinationsReply destinationsTest(const Json::Value& params, const ServiceConfig& config) {
  const Json::Value& idValue = params["id"];
  if (!idValue.isInt()) return refusal(0, "id", idValue.isNull() ? "required" : "type");
  const int id = idValue.asInt();
  if (id < kFirstDestination || id > kMaxDestination) return refusal(0, "id", "must be 1 to 8");
  Destination target;
  std::vector<Destination> further;
  if (id == kFirstDestination) {
    if (!loadFirst(config, &target)) return failure(5001);
  } else {
    if (loadDestinations(config.destinationsFile, &further) < 0) return failure(5001);
    const Destination* stored = findStored(further, id);
    if (stored == nullptr) return refusal(id, "id", "names a destination that does not exist");
    target = *stored;
  }
  // The test record goes out as the syslog client's "test" sends it.
  VexoSyslogSetting setting;
  storeFirstDestination(target, &setting);
  setting.CertPathSet(kClientCADir);
  if (setting.SendTestLogMsg() < 0) return failure(5005);
  return success(Json::Value());
}

}  // namespace vexosyslog
