// What a destination's records look like on the wire, in rsyslog's template language: the
// template's name, the template of a destination with a wire option set (its time stamp's
// zone, its host name, its facility) and the statement that sets its facility.
#pragma once

#include <string>

#include "destination.h"

namespace vexosyslog {

// rsyslog's own RFC 5424 form or the device's BSD form, as they have always been sent; with a
// wire option set, the destination's own template.
std::string templateName(const Destination& d);
// The template of a destination with a wire option set.
std::string wireTemplate(const Destination& d);
// The statement that sets the destination's records' priority variable; empty when it keeps
// their facility.
std::string priorityStatement(const Destination& d);

}  // namespace vexosyslog
