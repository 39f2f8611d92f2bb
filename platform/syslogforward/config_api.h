// The device's whole forwarding configuration as one document (VEXO.Core.SyslogForward.Config
// version 1: "get", "apply"): destinations 1 to 8 in the one destination model, with an etag
// of what is stored, applied whole or by destination, only over the etag read when asked,
// as a dry run that says what would change, restart and pass the engine's check.
#pragma once

#include <json/value.h>

#include "destinations_api.h"
#include "service.h"

namespace vexosyslog {

// The error code of an "apply" whose "if_match" is not the stored etag: {"etag": current}.
inline constexpr int kStaleEtag = 5010;

// {"etag": HEX, "destinations": [...]}: every stored destination in id order, destination 1
// always, each with every field.
DestinationsReply configGet(const ServiceConfig& config);

// Applies {"state": "merged" | "replaced" | "overridden" | "deleted", "destinations": [...],
// "if_match": ETAG, "dry_run": BOOL}: {"changed", "etag", "dry_run", "diff", "restart"} (and
// "check" on a dry run). Nothing is stored when it is refused (120), stale (kStaleEtag) or a
// dry run; a change that restarts nothing runs no command.
DestinationsReply configApply(const Json::Value& params, const ServiceConfig& config);

}  // namespace vexosyslog
