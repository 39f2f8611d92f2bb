// A destination in the web API's JSON (destination_json.h): shown, judged and applied.
#include "destination_json.h"

#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "destination_tls.h"
#include "host/vexosyslogsetting.h"
#include "service_internal.h"

namespace vexosyslog {
namespace {

// Turns a Destination into its JSON form and lays a JSON object back over one, answering bad input
// with a refusal that names the destination, the field and the reason. The path of a change is
// judgeFieldTypes for names and types, readDestinationFields for values, then judgeWireOptions and
// judgeAmong for what needs the finished destination, its neighbours or the files on disk. The
// judges return false with the refusal filled in, so a caller stops at the first one. applyStored
// comes last, once the caller has saved, and brings the running service in line. Nothing is kept
// between calls; stored state is reached through ServiceConfig.
enum class FieldType { Id, Bool, Port, String, AppFilter, BackupOf, Bytes, Strings };

// One field of a destination object; `optional`: a new destination may leave it out (its
// default).
struct FieldRule {
  const char* name;
  FieldType type;
  // Read by destinationFieldNames alone: the type check does not refuse an object for a missing
  // field, whatever this says.
  bool optional;
};
// The order counts: it decides which wrong type is refused first and the order of
// destinationFieldNames, which the diff of an "apply" follows. A new field needs a row here, a
// line in destinationJson and its reading in readDestinationFields; without the row it is refused
// as unknown.
const FieldRule kFields[] = {
    /* name, type, optional */
    {"id", FieldType::Id, false},
    {"enable", FieldType::Bool, false},
    {"server", FieldType::String, false},
    {"port", FieldType::Port, false},
    {"transport", FieldType::String, false},
    {"format", FieldType::String, false},
    {"level_filter", FieldType::String, false},
    {"app_filter", FieldType::AppFilter, false},
    {"backup_of", FieldType::BackupOf, false},
    {"time_zone", FieldType::String, true},
    {"record_facility", FieldType::String, true},
    {"host_name", FieldType::String, true},
    {"host_text", FieldType::String, true},
    {"spool_bytes", FieldType::Bytes, true},
    {"tls_ca", FieldType::String, true},
    {"tls_client_cert", FieldType::String, true},
    {"tls_peers", FieldType::Strings, true},
    {"tls_fingerprints", FieldType::Strings, true},
    {"sequence", FieldType::Bool, true},
    {"max_record_bytes", FieldType::Bytes, true},
    {"source_address", FieldType::String, true},
};

// The words of "tls_ca" and "tls_client_cert": the service's files, or the destination's own.
constexpr char kTlsCaDefault[] = "default";
constexpr char kTlsClientDefault[] = "device";
constexpr char kTlsOwn[] = "own";

// Judges the JSON type only; ranges and wording come later in readDestinationFields.
bool hasType(const Json::Value& v, FieldType type) {
  switch (type) {
    case FieldType::Id:
    case FieldType::Port:
      return v.isInt();
    case FieldType::Bool:
      return v.isBool();
    case FieldType::String:
      return v.isString();
    // An object whose values are all booleans. Its keys are not compared with kApplications here,
    // so an unknown application passes until readDestinationFields refuses it by name.
    case FieldType::AppFilter:
      if (!v.isObject()) return false;
      for (const std::string& key : v.getMemberNames()) {
        if (!v[key].isBool()) return false;
      }
      return true;
    // Null is a value of its own, "no backup", and is stored as 0.
    case FieldType::BackupOf:
      return v.isNull() || v.isInt();
    // Null stands for "no figure of its own", stored as 0. The 64-bit test lets through sizes such
    // as 3000000000, which isInt would turn away.
    case FieldType::Bytes:
      return v.isNull() || v.isInt64();
    case FieldType::Strings:
      if (!v.isArray()) return false;
      for (const Json::Value& item : v) {
        if (!item.isString()) return false;
      }
      return true;
  }
  return false;
}

// Gives each known application a key, true or false, so that a reader sees what is switched off
// too. A facility outside kApplications does not show.
Json::Value appFilterOf(const std::list<std::string>& facilities) {
  Json::Value out(Json::objectValue);
  for (const Application& k : kApplications) {
    out[k.key] = std::find(facilities.begin(), facilities.end(), k.facility) != facilities.end();
  }
  return out;
}

Json::Value stringsOf(const std::vector<std::string>& items) {
  Json::Value out(Json::arrayValue);
  for (const std::string& item : items) out.append(item);
  return out;
}

// Items must be strings already, which the Strings type check has made sure of.
std::vector<std::string> stringsIn(const Json::Value& list) {
  std::vector<std::string> out;
  for (const Json::Value& item : list) out.push_back(item.asString());
  return out;
}

// The size in bytes of the file system that `path` lies on, or would once made: that of its
// nearest existing directory; 0 when none can be asked.
long long fileSystemBytes(std::string path) {
  struct statvfs fs;
  // Climbs one directory at a time: for "/a/b/c" with only "/a" existing it asks "/a/b/c", "/a/b",
  // then "/a", and answers with that one's size.
  while (!path.empty()) {
    // Blocks times fragment size is the whole file system, not its free space. Both are widened
    // first so that the product is not cut to a narrower type.
    if (statvfs(path.c_str(), &fs) == 0)
      return static_cast<long long>(fs.f_blocks) * static_cast<long long>(fs.f_frsize);
    const size_t slash = path.find_last_of('/');
    // A relative path with no slash left has no parent to ask.
    if (slash == std::string::npos) return 0;
    path = slash == 0 ? "/" : path.substr(0, slash);
    // The root is its own parent, so a failure there has to end the climb; otherwise the loop
    // would ask "/" for ever.
    if (path == "/" && statvfs("/", &fs) != 0) return 0;
  }
  return 0;
}

}  // namespace

// Code 120 marks a request refused for its content. Destination 0 means the fault belongs to no
// single destination and is shown as null.
DestinationsReply refusal(int destination, const std::string& name, const std::string& reason) {
  DestinationsReply r;
  r.code = 120;
  r.data = Json::Value(Json::objectValue);
  r.data["destination"] = destination != 0 ? Json::Value(destination) : Json::Value();
  r.data["name"] = name;
  r.data["reason"] = reason;
  return r;
}

// The code keeps the reply's default, which callers such as configApply compare with 0.
DestinationsReply success(const Json::Value& data) {
  DestinationsReply r;
  r.data = data;
  return r;
}

// Carries the code without data; configApply adds an etag or a reason where it has one.
DestinationsReply failure(int code) {
  DestinationsReply r;
  r.code = code;
  return r;
}

// Also the measure of equality: configApply compares, diffs and hashes destinations through this
// document, so a field left out here could change without being noticed or saved. A 0 in
// "backup_of", "spool_bytes" and "max_record_bytes" is shown as null, which readDestinationFields
// turns back into 0, so a document that was read can be applied again unchanged.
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
  v["spool_bytes"] =
      d.spoolBytes != 0 ? Json::Value(static_cast<Json::Int64>(d.spoolBytes)) : Json::Value();
  v["time_zone"] = timeZoneName(d.timeZone);
  v["record_facility"] = recordFacilityName(d.recordFacility);
  v["host_name"] = hostNameName(d.hostName);
  v["host_text"] = d.hostText;
  v["tls_ca"] = d.tlsOptions.ownCa ? kTlsOwn : kTlsCaDefault;
  v["tls_client_cert"] = d.tlsOptions.ownClient ? kTlsOwn : kTlsClientDefault;
  v["tls_peers"] = stringsOf(d.tlsOptions.peers);
  v["tls_fingerprints"] = stringsOf(d.tlsOptions.fingerprints);
  v["sequence"] = d.sequence;
  v["max_record_bytes"] = d.maxRecordBytes != 0
                              ? Json::Value(static_cast<Json::Int64>(d.maxRecordBytes))
                              : Json::Value();
  v["source_address"] = d.sourceAddress;
  return v;
}

// In table order. With `requiredOnly` the optional fields are left out, and "id" stays in.
std::vector<std::string> destinationFieldNames(bool requiredOnly) {
  std::vector<std::string> names;
  for (const FieldRule& f : kFields) {
    if (!requiredOnly || !f.optional) names.emplace_back(f.name);
  }
  return names;
}

// `given` must be an object, since its member names are asked for; judgeList checks that before it
// calls this. Absent fields pass.
bool judgeFieldTypes(const Json::Value& given, int shown, DestinationsReply* refused) {
  // Unknown names go first, so a misspelt field is reported even when another field has a wrong
  // type.
  for (const std::string& name : given.getMemberNames()) {
    if (std::none_of(std::begin(kFields), std::end(kFields),
                     [&](const FieldRule& f) { return name == f.name; })) {
      *refused = refusal(shown, name, "unknown field");
      return false;
    }
  }
  for (const FieldRule& f : kFields) {
    if (given.isMember(f.name) && !hasType(given[f.name], f.type)) {
      *refused = refusal(shown, f.name, "type");
      return false;
    }
  }
  return true;
}

// Lays the given fields over `*into`, which holds the stored destination or the defaults; absent
// fields keep what is there. Every value is judged before the first is written, so a refusal
// leaves `*into` untouched. "id" is type-checked but not copied: the caller sets it. "sequence",
// "max_record_bytes" and "source_address" are copied without a check of their values, which is
// left to judgeWireOptions.
bool readDestinationFields(const Json::Value& given, int shown, Destination* into,
                           DestinationsReply* refused) {
  // Returns false so that a check can refuse and leave in one statement.
  auto refuse = [&](int destination, const std::string& name, const std::string& reason) {
    *refused = refusal(destination, name, reason);
    return false;
  };
  if (!judgeFieldTypes(given, shown, refused)) return false;
  // The values, in field order: the service's rule table for those given (the server's form
  // and the port's range first; the severity filter after the transport and the format).
  Destination probe;
  // Only given values go into the probe; the rest stay at their defaults, and `judged` keeps the
  // rules from being asked about fields the request did not name.
  if (given.isMember("server")) probe.server = given["server"].asString();
  if (given.isMember("port")) probe.port = given["port"].asInt();
  if (given.isMember("level_filter")) probe.severity = given["level_filter"].asString();
  struct Pass {
    const Json::Value& given;
    bool target;  // the server and the port; otherwise the rest
  };
  // Captures nothing, because it is handed over with a separate context pointer; what it needs
  // travels in Pass, which outlives the call to brokenRule.
  auto judged = [](const char* field, const void* context) {
    const Pass& pass = *static_cast<const Pass*>(context);
    const bool target = std::string(field) == "server" || std::string(field) == "port";
    return pass.given.isMember(field) && target == pass.target;
  };
  // True means a rule was broken and the refusal is set, the reverse of what `refuse` returns.
  auto broken = [&](bool target) {
    std::string why;
    const Pass pass{given, target};
    const DestinationRule* rule = brokenRule(probe, &why, judged, &pass);
    if (rule == nullptr) return false;
    // Without a refusal of its own: the service's words after "NAME: " (the field is named).
    refuse(shown, rule->field,
           rule->refusal != nullptr ? std::string(rule->refusal) : why.substr(why.find(':') + 2));
    return true;
  };
  // First pass: server and port, ahead of the transport and the format.
  if (broken(true)) return false;
  // Starts from the present value, so an absent field is written back unchanged below. The format,
  // time zone and facility work the same way.
  Transport transport = into->transport;
  if (given.isMember("transport") && !parseTransport(given["transport"].asString(), &transport)) {
    return refuse(shown, "transport", "must be " + transportChoices());
  }
  Format format = into->format;
  if (given.isMember("format") && !parseFormat(given["format"].asString(), &format)) {
    return refuse(shown, "format", "must be " + formatChoices());
  }
  // Second pass: the other given fields. Of these the probe holds only the severity filter; the
  // host and TLS fields are at their defaults in it and are judged further down with their real
  // values.
  if (broken(false)) return false;
  TimeZone zone = into->timeZone;
  if (given.isMember("time_zone") && !parseTimeZone(given["time_zone"].asString(), &zone)) {
    return refuse(shown, "time_zone", "must be " + timeZoneChoices());
  }
  int facility = into->recordFacility;
  if (given.isMember("record_facility") &&
      !parseRecordFacility(given["record_facility"].asString(), &facility)) {
    return refuse(shown, "record_facility", "must be " + recordFacilityChoices());
  }
  Destination named;  // the host name's fields, judged by the service's rule table
  named.hostName = into->hostName;
  if (given.isMember("host_name") &&
      !parseHostName(given["host_name"].asString(), &named.hostName)) {
    return refuse(shown, "host_name", "must be " + hostNameChoices());
  }
  // Takes the text from the request or, failing that, from the destination, so the pair is judged
  // as it will be stored: a request that changes "host_name" alone is still measured against the
  // text already there.
  named.hostText = given.isMember("host_text") ? given["host_text"].asString() : into->hostText;
  std::string why;
  const DestinationRule* hostRule = brokenRule(
      named, &why, [](const char* field, const void*) { return std::string(field) == "host_text"; },
      nullptr);
  if (hostRule != nullptr) return refuse(shown, hostRule->field, hostRule->refusal);
  DestinationTls tls = into->tlsOptions;
  // Both fields take one of two words, "own" or the field's default, and end as a flag: "own"
  // gives true, "default" or "device" false.
  for (const auto& [field, own, other] :
       {std::make_tuple("tls_ca", &tls.ownCa, kTlsCaDefault),
        std::make_tuple("tls_client_cert", &tls.ownClient, kTlsClientDefault)}) {
    if (!given.isMember(field)) continue;
    const std::string word = given[field].asString();
    if (word != kTlsOwn && word != other)
      return refuse(shown, field, std::string("must be ") + other + " or " + kTlsOwn);
    *own = word == kTlsOwn;
  }
  if (given.isMember("tls_peers")) tls.peers = stringsIn(given["tls_peers"]);
  // A given list replaces the old one, and an empty list clears it. Fingerprints are put in
  // canonical form before they are judged and stored, so later comparisons see one spelling.
  if (given.isMember("tls_fingerprints")) {
    tls.fingerprints.clear();
    for (const std::string& text : stringsIn(given["tls_fingerprints"]))
      tls.fingerprints.push_back(canonicalFingerprint(text));
  }
  Destination checked;  // the TLS fields, judged by the service's rule table
  checked.tlsOptions = tls;
  // Judges the merged TLS options, stored parts included, against the rules whose field begins
  // with "tls_".
  const DestinationRule* tlsRule = brokenRule(
      checked, &why,
      [](const char* field, const void*) { return std::string(field).rfind("tls_", 0) == 0; },
      nullptr);
  // The service's words have the form "NAME: reason"; skipping the colon and the space leaves the
  // reason, as the field is already named.
  if (tlsRule != nullptr) return refuse(shown, tlsRule->field, why.substr(why.find(':') + 2));
  if (given.isMember("app_filter")) {
    for (const std::string& key : given["app_filter"].getMemberNames()) {
      if (std::none_of(std::begin(kApplications), std::end(kApplications),
                       [&](const Application& k) { return key == k.key; })) {
        return refuse(shown, "app_filter." + key, "unknown field");
      }
    }
  }
  // A missing member reads as null, which is not an integer, so both absent and null pass this
  // check; they are told apart when stored.
  const Json::Value& backupOf = given["backup_of"];
  if (backupOf.isInt() &&
      (backupOf.asInt() < kFirstDestination || backupOf.asInt() > kMaxDestination)) {
    return refuse(shown, "backup_of", "must be null or 1 to 8");
  }
  const Json::Value& spoolBytes = given["spool_bytes"];
  // The words of the refusal repeat the bound as a literal, so a change of kMinSpoolBytes needs
  // the text changed too.
  if (spoolBytes.isInt64() && spoolBytes.asInt64() < kMinSpoolBytes) {
    return refuse(shown, "spool_bytes", "must be null or at least 1000000");
  }

  // From here on nothing can be refused.
  if (given.isMember("enable")) into->enable = given["enable"].asBool();
  if (given.isMember("server")) into->server = given["server"].asString();
  if (given.isMember("port")) into->port = given["port"].asInt();
  into->transport = transport;
  into->format = format;
  if (given.isMember("level_filter")) into->severity = given["level_filter"].asString();
  if (given.isMember("app_filter")) {
    // The filter is replaced whole, even when the destination is merged: an application missing
    // from "app_filter" reads as null, hence false, and is switched off. {} switches off all of
    // them.
    into->facilities.clear();
    for (const Application& k : kApplications) {
      if (given["app_filter"][k.key].asBool()) into->facilities.push_back(k.facility);
    }
  }
  // Absent keeps the old primary; null clears it to 0. The two byte fields follow the same rule.
  if (given.isMember("backup_of")) into->backupOf = backupOf.isInt() ? backupOf.asInt() : 0;
  if (given.isMember("spool_bytes"))
    into->spoolBytes = spoolBytes.isInt64() ? spoolBytes.asInt64() : 0;
  into->timeZone = zone;
  into->recordFacility = facility;
  into->hostName = named.hostName;
  into->hostText = named.hostText;
  into->tlsOptions = tls;
  if (given.isMember("sequence")) into->sequence = given["sequence"].asBool();
  const Json::Value& recordBytes = given["max_record_bytes"];
  if (given.isMember("max_record_bytes"))
    into->maxRecordBytes = recordBytes.isInt64() ? recordBytes.asInt64() : 0;
  if (given.isMember("source_address")) into->sourceAddress = given["source_address"].asString();
  return true;
}

// Runs the service's rules for three fields on the finished destination rather than on the
// request, so a rule sees them together with the values they are stored beside.
bool judgeWireOptions(const Destination& changed, int shown, DestinationsReply* refused) {
  std::string why;
  const DestinationRule* rule = brokenRule(
      changed, &why,
      [](const char* field, const void*) {
        const std::string name = field;
        return name == "sequence" || name == "max_record_bytes" || name == "source_address";
      },
      nullptr);
  if (rule == nullptr) return true;
  *refused = refusal(shown, rule->field, why.substr(why.find(':') + 2));
  return false;
}

// Checks that need more than the destination itself. `all` is the list as it would be stored.
// Backups and the spool bound are judged even for a destination that is off; the TLS files only
// for one that is on, which judgeWhole uses by clearing `enable` on a copy of an unchanged
// destination.
bool judgeAmong(const Destination& changed, const std::vector<Destination>& all, int shown,
                const ServiceConfig& config, DestinationsReply* refused) {
  if (changed.backupOf != 0) {
    if (destinationById(all, changed.backupOf) == nullptr) {
      *refused = refusal(shown, "backup_of", "names a destination that does not exist");
      return false;
    }
    // Up the chain of primaries from the new one: reaching this one again is a cycle.
    int up = changed.backupOf;
    // If 2 backs up 3 and 3 backs up 2, judging 2 goes to 3, then to 2, and refuses; a destination
    // naming itself is caught at once. The step limit ends the walk when the chain runs into a
    // cycle that does not include this destination, such as 4 backing up 2 in that example.
    for (int steps = 0; up != 0 && steps <= kMaxDestination; ++steps) {
      // Compared before the lookup, so this destination's own entry in `all` is never followed.
      if (up == changed.id) {
        *refused = refusal(shown, "backup_of", "would make a cycle of backups");
        return false;
      }
      const Destination* p = destinationById(all, up);
      up = p != nullptr ? p->backupOf : 0;
    }
  }
  // The bound must fit in the file system the queues lie on (the work directory's, or
  // before the first start, that of the directory it will be made in).
  const long long holds = fileSystemBytes(config.workDir);
  // A size of 0 means the file system could not be asked, and then the bound is let through.
  if (changed.spoolBytes != 0 && holds > 0 && changed.spoolBytes > holds) {
    *refused = refusal(
        shown, "spool_bytes",
        "is more than the file system of the queues holds (" + std::to_string(holds) + " bytes)");
    return false;
  }
  // Its own files once uploaded ("upload_tls"), whatever its transport now.
  if (changed.enable && changed.tlsOptions.ownCa &&
      access(ownTlsPath(config, changed.id, TlsFile::Ca).c_str(), R_OK) != 0) {
    *refused = refusal(shown, "tls_ca", "own needs its CA uploaded first (\"upload_tls\")");
    return false;
  }
  // Both halves are needed: a certificate without its key, or the reverse, is refused.
  if (changed.enable && changed.tlsOptions.ownClient &&
      (access(ownTlsPath(config, changed.id, TlsFile::ClientCert).c_str(), R_OK) != 0 ||
       access(ownTlsPath(config, changed.id, TlsFile::ClientKey).c_str(), R_OK) != 0)) {
    *refused = refusal(shown, "tls_client_cert",
                       "own needs its certificate and key uploaded first (\"upload_tls\")");
    return false;
  }
  // Asks for the CA file this connection would use, so it applies only when the transport is TLS,
  // unlike the two checks above.
  if (changed.enable && changed.tls() &&
      access(tlsConnectionOf(changed, config).caFile.c_str(), R_OK) != 0) {
    *refused =
        refusal(shown, "transport", "needs the server's CA certificate, which is not installed");
    return false;
  }
  // An acknowledged transport over TLS must also be set up so that the peer is checked; the CA
  // file alone is not enough.
  if (changed.enable && changed.acknowledged() && changed.tls() &&
      !relpTlsChecksPeer(tlsConnectionOf(changed, config))) {
    *refused = refusal(shown, "transport", kRelpTlsNeedsClientCert);
    return false;
  }
  return true;
}

// `*first` is written only when the settings file loads.
bool loadFirst(const ServiceConfig& config, Destination* first) {
  VexoSyslogSetting setting;
  if (setting.SettingLoad(config.settingsFile) < 0) return false;
  *first = firstDestination(setting);
  return true;
}

// Joins destination 1 with the others, so that forwardsAny decides over the complete list.
bool anyOn(const Destination& first, const std::vector<Destination>& further) {
  std::vector<Destination> all = {first};
  all.insert(all.end(), further.begin(), further.end());
  return forwardsAny(all);
}

// Call it after the save. The command follows from the two states: on to on restarts, off to on
// starts, and anything to off stops, even when nothing was on before.
DestinationsReply applyStored(bool wasOn, bool isOn, const ServiceConfig& config,
                              const Json::Value& data) {
  SYSLOG_SERVICE_ENABLE_CMD command = !isOn   ? SYSLOG_SERVICE_STOP
                                      : wasOn ? SYSLOG_SERVICE_RESTART
                                              : SYSLOG_SERVICE_START;
  // A failure here undoes nothing: the destinations stay saved, and the code returned says which
  // step failed, 5002 for start, 5003 for stop, 5004 for restart.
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

}  // namespace vexosyslog
