// The whole forwarding configuration as one document (config_api.h): read with its etag,
// applied as one change under the destinations' edit lock and the settings file's writers'
// lock, so that an "if_match" holds from its comparison to the save.
#include "config_api.h"

#include <errno.h>
#include <openssl/evp.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/writer.h>

#include "destination_json.h"
#include "engine.h"
#include "host/vexosyslogsetting.h"
#include "service_internal.h"
#include "vexo/error_text.h"
#include "vexo/files.h"
#include "vexo/hex.h"

namespace vexosyslog {
namespace {

using Destinations = std::map<int, Destination>;  // by id

// What an "apply" makes of the destinations it names.
enum class State { Merged, Replaced, Overridden, Deleted };
struct StateRule {
  State state;
  const char* name;
};
const StateRule kStates[] = {
    /* state, name */
    {State::Merged, "merged"},          // their given fields change; the rest stays
    {State::Replaced, "replaced"},      // each is replaced whole (absent fields: defaults)
    {State::Overridden, "overridden"},  // the list is the whole configuration
    {State::Deleted, "deleted"},        // removed (destination 1: off, with the defaults)
};

// A destination as a fresh device has it: off, no server, UDP, BSD, every record.
Destination defaults(int id) {
  Destination d;
  d.id = id;
  return d;
}

std::vector<Destination> listOf(const Destinations& all) {
  std::vector<Destination> list;
  for (const auto& [id, d] : all) list.push_back(d);
  return list;
}

Json::Value documentOf(const Destinations& all) {
  Json::Value list(Json::arrayValue);
  for (const auto& [id, d] : all) list.append(destinationJson(d));
  return list;
}

// The SHA-256 of the document's compact text (its keys sorted): equal documents, equal etags.
std::string etagOf(const Json::Value& document) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, document);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += vexo::kHexDigits[digest[i] >> 4];
    hex += vexo::kHexDigits[digest[i] & 0xf];
  }
  return hex;
}

bool loadAll(const ServiceConfig& config, Destinations* all) {
  std::vector<Destination> stored;
  std::string why;
  if (!loadStoredDestinations(config.settingsFile, config, &stored, &why)) {
    syslog(LOG_ERR, "vexosyslog: %s", why.c_str());
    return false;
  }
  for (const Destination& d : stored) (*all)[d.id] = d;
  return true;
}

// The destinations that `given` (the request's list) makes of `before` in `state`.
bool desired(State state, const Json::Value& given, const Destinations& before, Destinations* after,
             DestinationsReply* refused) {
  *after = state == State::Overridden ? Destinations{{kFirstDestination, defaults(1)}} : before;
  if (state == State::Deleted && given.empty()) *after = {{kFirstDestination, defaults(1)}};
  for (const Json::Value& one : given) {
    const int id = one["id"].asInt();
    if (state == State::Deleted) {
      if (id == kFirstDestination) {
        (*after)[id] = defaults(id);
      } else {
        after->erase(id);
      }
      continue;
    }
    auto stored = after->find(id);
    Destination d =
        state == State::Merged && stored != after->end() ? stored->second : defaults(id);
    if (!readDestinationFields(one, id, &d, refused)) return false;
    (*after)[id] = d;
  }
  return true;
}

// The list's own form: objects, each with an id of 1 to 8 named once, judged by their fields.
bool judgeList(const Json::Value& given, DestinationsReply* refused) {
  if (!given.isArray()) {
    *refused = refusal(0, "destinations", given.isNull() ? "required" : "type");
    return false;
  }
  std::map<int, bool> seen;
  for (const Json::Value& one : given) {
    if (!one.isObject()) {
      *refused = refusal(0, "destinations", "must hold destination objects");
      return false;
    }
    const int shown = one["id"].isInt() ? one["id"].asInt() : 0;
    if (!judgeFieldTypes(one, shown, refused)) return false;
    if (!one["id"].isInt()) {
      *refused = refusal(0, "id", "required");
      return false;
    }
    if (shown < kFirstDestination || shown > kMaxDestination) {
      *refused = refusal(0, "id", "must be 1 to 8");
      return false;
    }
    if (seen[shown]) {
      *refused = refusal(shown, "id", "names this destination twice");
      return false;
    }
    seen[shown] = true;
  }
  return true;
}

// The whole of `after`: what destination 1 cannot hold, a destination switched on without a
// server, backups, and TLS for the destinations that change.
bool judgeWhole(const Destinations& before, const Destinations& after, const ServiceConfig& config,
                DestinationsReply* refused) {
  const std::vector<Destination> all = listOf(after);
  for (const auto& [id, d] : after) {
    if (id == kFirstDestination && d.backupOf != 0) {
      *refused = refusal(id, "backup_of", "destination 1 is no backup of another");
      return false;
    }
    if (id == kFirstDestination && d.spoolBytes != 0) {
      *refused = refusal(id, "spool_bytes", "destination 1 keeps the service's bound");
      return false;
    }
    if (id == kFirstDestination && d.tlsOptions.ownCa) {
      *refused = refusal(id, "tls_ca",
                         "destination 1's CA is the syslog client's, uploaded through "
                         "VEXO.Core.SyslogClient \"upload\"");
      return false;
    }
    auto was = before.find(id);
    const bool changes = was == before.end() || destinationJson(was->second) != destinationJson(d);
    if (changes && d.enable && d.server.empty()) {
      *refused = refusal(id, "server", "required");
      return false;
    }
    if (changes && !judgeWireOptions(d, id, refused)) return false;
    Destination judged = d;
    // TLS is judged for what changes only: a stored destination is not refused for the CA
    // that went missing since.
    if (!changes) judged.enable = false;
    if (!judgeAmong(judged, all, id, config, refused)) return false;
  }
  return true;
}

Json::Value diffOf(const Destinations& before, const Destinations& after) {
  Json::Value diff(Json::arrayValue);
  std::map<int, bool> ids;
  for (const auto& entry : before) ids[entry.first] = true;
  for (const auto& entry : after) ids[entry.first] = true;
  for (const auto& entry : ids) {
    const int id = entry.first;
    auto was = before.find(id);
    auto is = after.find(id);
    const Json::Value b = was != before.end() ? destinationJson(was->second) : Json::Value();
    const Json::Value a = is != after.end() ? destinationJson(is->second) : Json::Value();
    if (b == a) continue;
    Json::Value change(Json::objectValue);
    change["id"] = id;
    change["action"] = b.isNull() ? "added" : a.isNull() ? "removed" : "changed";
    change["before"] = b;
    change["after"] = a;
    // The fields that change; an added or removed destination changes whole.
    Json::Value& fields = change["fields"] = Json::Value(Json::arrayValue);
    for (const std::string& name : destinationFieldNames()) {
      if (!b.isNull() && !a.isNull() && name != "id" && b[name] != a[name]) fields.append(name);
    }
    diff.append(change);
  }
  return diff;
}

// The configuration the instance would run for `all`; empty when nothing would run, false
// with `reason` when it cannot be rendered.
bool renderedFor(const Destinations& all, const ServiceConfig& config, std::string* text,
                 std::string* reason) {
  text->clear();
  const std::vector<Destination> list = listOf(all);
  if (!forwardsAny(list)) return true;
  return renderForwardConfig(list, config, text, reason);
}

// The engine's own check of `text`, as a start makes it: {"passed", "reason"}, the reason
// in the engine's words, or the step of the check that could not be taken.
Json::Value checkOf(const std::string& text, const ServiceConfig& config) {
  Json::Value check(Json::objectValue);
  check["passed"] = true;
  check["reason"] = Json::Value();
  if (text.empty()) return check;  // nothing would run
  // Named as the one writer's temporaries are, so that a host killed mid-check leaves
  // nothing the next command does not remove.
  const std::string candidate = config.confFile + ".tmp." + std::to_string(getpid()) + ".check";
  std::string reason;
  // The checker looks for the directories the configuration names, as a start makes them.
  if (!makeInstanceDirectories(config)) {
    reason = "cannot create the forwarding service's directories: " + vexo::errnoText(errno);
  } else if (!vexo::writeFileAtomic(candidate, text, 0644, 0)) {
    reason = "cannot write " + candidate + ": " + vexo::errnoText(errno);
  } else if (std::string complaint; !engineCheck(candidate, config, &complaint)) {
    reason = std::string(engineName()) + " refused the configuration: " + complaint;
  }
  unlink(candidate.c_str());
  if (!reason.empty()) {
    check["passed"] = false;
    check["reason"] = reason;
  }
  return check;
}

// Saves what changed of `after`: destination 1 through the settings class (the module's own
// store), but for its wire options, which the destinations file keeps with the others.
bool save(const Destinations& before, const Destinations& after, const ServiceConfig& config,
          bool* firstSaved) {
  *firstSaved = false;
  const Destination& first = after.at(kFirstDestination);
  Destination settingsPart = first, wasSettingsPart = before.at(kFirstDestination);
  copyWireOptions(Destination{}, &settingsPart);
  copyWireOptions(Destination{}, &wasSettingsPart);
  if (destinationJson(wasSettingsPart) != destinationJson(settingsPart)) {
    VexoSyslogSetting setting;
    if (setting.SettingLoad(config.settingsFile) < 0) return false;
    storeFirstDestination(first, &setting);
    if (setting.SettingSave(config.settingsFile) < 0) return false;
    *firstSaved = true;
  }
  Destinations further = after;
  further.erase(kFirstDestination);
  Destinations was = before;
  was.erase(kFirstDestination);
  const bool firstOptionsSame = sameWireOptions(before.at(kFirstDestination), first);
  if (firstOptionsSame && documentOf(was) == documentOf(further)) return true;
  return saveDestinations(config.destinationsFile, listOf(further), &first) == 0;
}

// The request's "state" and "dry_run"; false with `*refused` set.
bool readOptions(const Json::Value& params, State* state, bool* dryRun, std::string* ifMatch,
                 DestinationsReply* refused) {
  const Json::Value& name = params["state"];
  if (!name.isString()) {
    *refused = refusal(0, "state", name.isNull() ? "required" : "type");
    return false;
  }
  auto rule = std::find_if(std::begin(kStates), std::end(kStates),
                           [&](const StateRule& r) { return name.asString() == r.name; });
  if (rule == std::end(kStates)) {
    *refused = refusal(0, "state", "must be merged, replaced, overridden or deleted");
    return false;
  }
  *state = rule->state;
  const Json::Value& dry = params["dry_run"];
  const Json::Value& match = params["if_match"];
  if (!dry.isNull() && !dry.isBool()) {
    *refused = refusal(0, "dry_run", "type");
    return false;
  }
  if (!match.isNull() && !match.isString()) {
    *refused = refusal(0, "if_match", "type");
    return false;
  }
  *dryRun = dry.asBool();
  *ifMatch = match.isString() ? match.asString() : "";
  return true;
}

}  // namespace

DestinationsReply configGet(const ServiceConfig& config) {
  Destinations all;
  if (!loadAll(config, &all)) return failure(5001);
  Json::Value data(Json::objectValue);
  data["destinations"] = documentOf(all);
  data["etag"] = etagOf(data["destinations"]);
  return success(data);
}

DestinationsReply configApply(const Json::Value& params, const ServiceConfig& config) {
  State state = State::Merged;
  bool dryRun = false;
  std::string ifMatch;
  DestinationsReply refused;
  const Json::Value& given = params["destinations"];
  if (!readOptions(params, &state, &dryRun, &ifMatch, &refused) || !judgeList(given, &refused)) {
    return refused;
  }
  Destinations before, after;
  Json::Value data(Json::objectValue);
  {
    // From the comparison of the etag to the save, no other change of either file; the
    // forwarding command after it runs without them, as the other changes' commands do.
    EditLock edit(config.destinationsFile);
    SettingsWriters writers(config.settingsFile);
    if (!edit.held() || !writers.held()) return failure(5001);
    if (!loadAll(config, &before)) return failure(5001);
    const std::string etag = etagOf(documentOf(before));
    if (!ifMatch.empty() && ifMatch != etag) {
      DestinationsReply stale = failure(kStaleEtag);
      stale.data["etag"] = etag;
      return stale;
    }
    if (!desired(state, given, before, &after, &refused) ||
        !judgeWhole(before, after, config, &refused)) {
      return refused;
    }
    data["diff"] = diffOf(before, after);
    data["changed"] = !data["diff"].empty();
    data["etag"] = etagOf(documentOf(after));
    data["dry_run"] = dryRun;
    std::string was, is, reason;
    const bool renders =
        renderedFor(before, config, &was, &reason) && renderedFor(after, config, &is, &reason);
    data["restart"] = data["changed"].asBool() && (!renders || was != is);
    if (dryRun) {
      data["check"] = renders ? checkOf(is, config) : Json::Value(Json::objectValue);
      if (!renders) {
        data["check"]["passed"] = false;
        data["check"]["reason"] = reason;
      }
      return success(data);
    }
    if (!data["changed"].asBool()) return success(data);
    bool firstSaved = false;
    if (!save(before, after, config, &firstSaved)) {
      DestinationsReply failed = failure(5001);
      // Destination 1 is its own file: saved, while the further destinations' file was not.
      if (firstSaved) {
        Destinations now;
        failed.data["stored"] = "partly";
        failed.data["etag"] = loadAll(config, &now) ? etagOf(documentOf(now)) : Json::Value();
        failed.data["reason"] =
            "destination 1 was stored, the further destinations could not be; nothing applied";
      }
      return failed;
    }
  }
  if (!data["restart"].asBool()) return success(data);
  DestinationsReply applied =
      applyStored(forwardsAny(listOf(before)), forwardsAny(listOf(after)), config, data);
  if (applied.code != 0) {
    // Stored, but not running as stored: the tool tells this from a refusal by "stored".
    applied.data = Json::Value(Json::objectValue);
    applied.data["stored"] = true;
    applied.data["etag"] = data["etag"];
    applied.data["reason"] =
        "stored, but the forwarding service did not apply it (its status says why)";
  }
  return applied;
}

}  // namespace vexosyslog
