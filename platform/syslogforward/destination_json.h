// A destination in the web API's JSON, both ways: the object that "list" and "get" show, and
// a request's object judged field by field (one table of the fields, in the order that
// decides which fault wins) and applied onto a destination; the judgement of a whole set of
// destinations (backups that exist, no cycle, TLS with a CA); and the pieces that every
// method changing destinations shares (their refusals, the edit lock, the apply).
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "destinations_api.h"
#include "service.h"
#include "vexo/files.h"

namespace vexosyslog {

// A refusal: code 120 naming the destination (0: a new one, shown as null), the field and why.
DestinationsReply refusal(int destination, const std::string& name, const std::string& reason);
DestinationsReply success(const Json::Value& data);
DestinationsReply failure(int code);

// The object that "list" and "get" show: every field, the ten application keys.
Json::Value destinationJson(const Destination& d);

// Judges the request's destination object `given` by its fields' names and types alone
// (the first judgement of every method); `shown` is the destination the refusals name.
bool judgeFieldTypes(const Json::Value& given, int shown, DestinationsReply* refused);
// Judges `given` whole (names, types, then values by the rules) and applies the fields it
// holds onto `*into` (its "id" excepted). False with `*refused` set, `*into` untouched.
bool readDestinationFields(const Json::Value& given, int shown, Destination* into,
                           DestinationsReply* refused);
// The names of the fields `readDestinationFields` knows, in its order ("id" first);
// `requiredOnly`: those a new destination must name (not those with a default of their own).
std::vector<std::string> destinationFieldNames(bool requiredOnly = false);

// Judges the options of `changed` that hold only with some transports or formats, or on
// this device (its record numbers, largest record and source address), on the whole
// destination it is to be; `shown` is the destination the refusals name.
bool judgeWireOptions(const Destination& changed, int shown, DestinationsReply* refused);
// Judges `changed` among the destinations `all` it will stand with: its backup exists and
// makes no cycle, and TLS switched on finds the server's CA installed. `shown` is the
// destination the refusals name.
bool judgeAmong(const Destination& changed, const std::vector<Destination>& all, int shown,
                const ServiceConfig& config, DestinationsReply* refused);

// Destination 1 as the syslog client's settings hold it; false when they cannot be read.
bool loadFirst(const ServiceConfig& config, Destination* first);

// Held on "<destinations file>.lock" from a change's load to its save, so that two changes
// at once never save over each other: the second loads what the first saved.
class EditLock {
 public:
  explicit EditLock(const std::string& destinationsFile) : lock_(destinationsFile + ".lock") {}
  bool held() const { return lock_.held(); }

 private:
  vexo::FileLock lock_;
};

// Whether the instance runs for these destinations (some destination takes records).
bool anyOn(const Destination& first, const std::vector<Destination>& further);

// Applies what is stored now, as the syslog client's "set" does after its save: a restart
// when forwarding ran before (5004 when it fails), a start when it did not (5002), a stop
// when nothing is on any more (5003); `data` on success.
DestinationsReply applyStored(bool wasOn, bool isOn, const ServiceConfig& config,
                              const Json::Value& data);

}  // namespace vexosyslog
