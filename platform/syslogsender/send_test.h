// The test record of one destination, as the syslog client's "test" sends it for destination
// 1 and the destinations API's "test" for any.
#pragma once

#include <string>

#include "destination.h"
#include "transport.h"

namespace vexosyslog {

// Sends one test record to `d`'s server, port, transport and format, logs and keeps its
// outcome (test_outcome.h); 0 once it was taken, -1 otherwise. Over TLS the server is
// verified against the CA directory `caDir` by its name, with the device's client certificate,
// or, when `tls` is given, by the destination's own TLS (its CA file, peer check and client
// certificate).
int sendTestRecord(const Destination& d, const std::string& caDir, const TlsConnection* tls);

}  // namespace vexosyslog
