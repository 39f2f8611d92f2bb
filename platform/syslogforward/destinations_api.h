// The further destinations' web API (VEXO.Core.SyslogForward.Destinations version 1: "list",
// "set", "remove", "test", "upload_tls"), on the store's destinations file and the forwarding
// service.
#pragma once

#include <json/value.h>

#include "service.h"

namespace vexosyslog {

// One method's outcome: `code` 0 is success with `data`; otherwise the error code and its data
// (120: {"destination": N or null, "name": FIELD, "reason": TEXT}).
struct DestinationsReply {
  int code = 0;
  Json::Value data;
};

// Every destination, destination 1 (the syslog client's settings) first: {"max": 8,
// "destinations": [...]}.
DestinationsReply destinationsList(const ServiceConfig& config);
// Adds (no "id") or changes one destination, saves, and applies the stored destinations as
// the syslog client's "set" applies its settings: {"changed": BOOL, "id": N}. A destination
// already stored as asked changes nothing: no save, no command, "changed" false.
DestinationsReply destinationsSet(const Json::Value& params, const ServiceConfig& config);
// Removes one, unless another is its backup; applied as "set" is.
DestinationsReply destinationsRemove(const Json::Value& params, const ServiceConfig& config);
// Sends one test record to a stored destination, as the syslog client's "test" does.
DestinationsReply destinationsTest(const Json::Value& params, const ServiceConfig& config);
// Stores a destination's own CA ("ca", destinations 2 to 8), or its own client certificate
// and key ("client_cert" with "client_key", any destination), each PEM text, chooses them for
// it and applies it as "set" does: {"id": N}. Refusals 120 as "set"'s.
DestinationsReply destinationsUploadTls(const Json::Value& params, const ServiceConfig& config);

}  // namespace vexosyslog
