// The test record sender's entry for the platform: one test record to a destination as the
// forwarding service would send it (UDP, TCP, TLS, RELP or RELP over TLS), with the steps,
// log line and outcome of the syslog client's "test" (docs/test-record.md).
#pragma once

#include <string>

#include "destination.h"

namespace vexosyslog {

// Sends one test record to `d`'s server over its transport and format, verifying a TLS server
// against the CA directory `caDir`. 0 when the server took it (over RELP: acknowledged it);
// negative otherwise, with one log line and the outcome file naming the step.
int sendTestRecord(const Destination& d, const std::string& caDir);

}  // namespace vexosyslog
