// The further destinations' web API: each request is checked field by field (a table of the
// fields in the order that decides which fault wins), then against what is stored (the ids,
// the backups, the maximum), saved under the destinations file's edit lock, and applied by
// the forwarding service's command as the syslog client's "set" applies its own settings.
#include "destinations_api.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "destination_json.h"
#include "destination_tls.h"
#include "engine.h"
#include "host/vexosyslogsetting.h"
#include "send_test.h"
#include "service_internal.h"
#include "status.h"
#include "vexo/files.h"
#include "vexo/state_file.h"

namespace vexosyslog {
namespace {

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

// The records that wait for destination `id`: as the running instance counts them, or as its
// queues' files keep them when none runs.
long long waitingFor(int id, const ServiceConfig& config) {
  long long waiting = 0;
  const Json::Value status = serviceStatus(config.settingsFile, config);
  for (const Json::Value& d : status["destinations"]) {
    if (d["id"] == id && d["delivery"]["waiting"].isIntegral())
      waiting = d["delivery"]["waiting"].asInt64();
  }
  return std::max(waiting, engineQueuedFor(id, config));
}

// Adds `records` dropped by a removal to the status's losses (kept with the time of the first
// since forwarding last started).
void countDropped(long long records, const ServiceConfig& config) {
  if (records <= 0) return;
  const std::string path = statePath(config, kRemovedDropped);
  vexo::KeyValues dropped = vexo::readKeyValues(path);
  dropped["records"] = std::to_string(vexo::numberOf(dropped, "records") + records);
  if (vexo::numberOf(dropped, "since") <= 0) dropped["since"] = std::to_string(time(nullptr));
  vexo::writeKeyValues(path, dropped);
}

}  // namespace

DestinationsReply destinationsList(const ServiceConfig& config) {
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) ||
      loadDestinations(config.destinationsFile, &further, &first) < 0) {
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
  DestinationsReply refused;
  if (!judgeFieldTypes(given, shown, &refused)) return refused;
  const bool isNew = !given.isMember("id");
  int id = 0;
  if (!isNew) {
    id = furtherId(given["id"], shown, &refused);
    if (id == 0) return refused;
  } else {
    // A new destination names every field but those with a default.
    for (const std::string& name : destinationFieldNames(true)) {
      if (name != "id" && !given.isMember(name)) return refusal(0, name, "required");
    }
  }
  // The values, judged on their own before anything is loaded.
  Destination values;
  if (!readDestinationFields(given, id, &values, &refused)) return refused;
  // Against what is stored, from load to save under the edit lock.
  EditLock lock(config.destinationsFile);
  if (!lock.held()) {
    syslog(LOG_ERR, "vexosyslog: cannot lock the destinations file %s",
           config.destinationsFile.c_str());
    return failure(5001);
  }
  Destination first;
  std::vector<Destination> further;
  if (!loadFirst(config, &first) ||
      loadDestinations(config.destinationsFile, &further, &first) < 0) {
    return failure(5001);
  }
  const bool wasOn = anyOn(first, further);
  Destination changed;
  if (isNew) {
    for (int n = kFirstDestination + 1; n <= kMaxDestination && id == 0; ++n) {
      if (destinationById(further, n) == nullptr) id = n;
    }
    if (id == 0) return refusal(0, "id", "is the maximum of 8 destinations");
    changed.id = id;
  } else {
    const Destination* stored = destinationById(further, id);
    if (stored == nullptr) return refusal(id, "id", "names a destination that does not exist");
    changed = *stored;
  }
  // Validated above: applying the fields again cannot be refused.
  if (!readDestinationFields(given, id, &changed, &refused)) return refused;
  std::vector<Destination> next;
  for (const Destination& d : further) {
    if (d.id != id) next.push_back(d);
  }
  next.push_back(changed);
  std::vector<Destination> all = {first};
  all.insert(all.end(), next.begin(), next.end());
  if (!judgeWireOptions(changed, isNew ? 0 : id, &refused) ||
      !judgeAmong(changed, all, isNew ? 0 : id, config, &refused)) {
    return refused;
  }
  Json::Value data(Json::objectValue);
  data["id"] = id;
  // What is stored already: nothing saved, no command (a fleet tool's second run).
  const Destination* stored = destinationById(further, id);
  data["changed"] = stored == nullptr || destinationJson(*stored) != destinationJson(changed);
  if (!data["changed"].asBool()) return success(data);
  if (saveDestinations(config.destinationsFile, next) < 0) return failure(5001);
  return applyStored(wasOn, anyOn(first, next), config, data);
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
  if (!loadFirst(config, &first) ||
      loadDestinations(config.destinationsFile, &further, &first) < 0) {
    return failure(5001);
  }
  if (destinationById(further, id) == nullptr) {
    return refusal(id, "id", "names a destination that does not exist");
  }
  for (const Destination& d : further) {
    if (d.backupOf == id) {
      return refusal(id, "id", "destination " + std::to_string(d.id) + " is its backup");
    }
  }
  // Records that wait for it are sent before it goes: it is removed once none wait, unless
  // the caller asks to drop them (counted in the status's losses and named in the reply).
  const Json::Value& drop = params["drop_waiting"];
  if (!drop.isNull() && !drop.isBool()) return refusal(id, "drop_waiting", "type");
  const long long waiting = waitingFor(id, config);
  if (waiting > 0 && !drop.asBool()) {
    DestinationsReply held = refusal(
        id, "drop_waiting",
        std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") +
            " for it: remove it once they are sent, or with drop_waiting true to drop them");
    held.data["waiting"] = static_cast<Json::Int64>(waiting);
    return held;
  }
  const bool wasOn = anyOn(first, further);
  further.erase(std::remove_if(further.begin(), further.end(),
                               [&](const Destination& d) { return d.id == id; }),
                further.end());
  if (saveDestinations(config.destinationsFile, further) < 0) return failure(5001);
  // Its own TLS files go with it: a destination added later under its id starts afresh, and
  // no key is left behind.
  for (TlsFile file : {TlsFile::Ca, TlsFile::ClientCert, TlsFile::ClientKey})
    unlink(ownTlsPath(config, id, file).c_str());
  rmdir((config.tlsDir + "/" + std::to_string(id)).c_str());
  DestinationsReply applied =
      applyStored(wasOn, anyOn(first, further), config, Json::Value(Json::objectValue));
  if (applied.code != 0) return applied;
  // No instance forwards to it now: what its queues' files held is dropped, and counted.
  const long long dropped = engineDropQueuesOf(id, config);
  countDropped(dropped, config);
  applied.data["dropped"] = static_cast<Json::Int64>(dropped);
  return applied;
}

DestinationsReply destinationsTest(const Json::Value& params, const ServiceConfig& config) {
  const Json::Value& idValue = params["id"];
  if (!idValue.isInt()) return refusal(0, "id", idValue.isNull() ? "required" : "type");
  const int id = idValue.asInt();
  if (id < kFirstDestination || id > kMaxDestination) return refusal(0, "id", "must be 1 to 8");
  Destination target;
  std::vector<Destination> further;
  if (!loadFirst(config, &target) ||
      loadDestinations(config.destinationsFile, &further, &target) < 0) {
    return failure(5001);
  }
  if (id != kFirstDestination) {
    const Destination* stored = destinationById(further, id);
    if (stored == nullptr) return refusal(id, "id", "names a destination that does not exist");
    target = *stored;
  }
  // The test record goes out as the syslog client's "test" sends it, over TLS with the
  // destination's own CA, peer check and client certificate, as the engine connects.
  const TlsConnection tls = tlsConnectionOf(target, config);
  if (sendTestRecord(target, kClientCADir, &tls) < 0) return failure(5005);
  return success(Json::Value());
}

}  // namespace vexosyslog
