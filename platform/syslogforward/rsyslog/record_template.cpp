// What a destination's records look like on the wire (record_template.h).
#include "record_template.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service_internal.h"

namespace vexosyslog {
namespace {

// The local variable that holds the priority of a destination's records when it sets their
// facility: set once in its ruleset, ahead of every action, so that no action's queue ever
// sees it change.
std::string priorityVariable(const Destination& d) { return "$.vexopri" + std::to_string(d.id); }

// The device's fully qualified name: the canonical name of its host name as the resolver
// gives it now (at each start), or the host name as it stands when that gives none.
std::string deviceFqdn() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string fqdn = name;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr) fqdn = found->ai_canonname;
    freeaddrinfo(found);
  }
  return fqdn;
}

// The host name field of a destination's template. Only a name that passed the server rule
// (letters, digits, dots, hyphens, an address's colons) is written as text into it.
std::string hostField(const Destination& d) {
  switch (d.hostName) {
    case HostName::Device:
      break;
    case HostName::Short:
      // Its first label; the whole name when it has no dot.
      return "%HOSTNAME:R,ERE,0,FIELD:^[^.]+--end%";
    case HostName::Fqdn: {
      std::string fqdn = deviceFqdn();
      if (classifyServer(fqdn, nullptr) == ServerKind::HostName) return fqdn;
      break;
    }
    case HostName::Fixed:
      if (classifyServer(d.hostText, nullptr) != ServerKind::Invalid) return d.hostText;
      break;
  }
  return "%HOSTNAME%";
}

}  // namespace

// The template of a destination's records: rsyslog's own RFC 5424 form, or the device's BSD
// form, as they have always been sent; with a wire option set, a template of its own.
std::string templateName(const Destination& d) {
  if (!d.wireAsAlways()) return "vexoRecord-" + std::to_string(d.id);
  return d.ietf() ? "RSYSLOG_SyslogRFC5424Format" : "vexoBsd";
}

// The template of a destination with a wire option set: the same fields as the form it
// stands for, its time stamp in the zone chosen, its priority from its own variable when it
// sets the facility. rsyslog's RFC 3339 form carries the record's fraction of a second and
// its offset ("Z" in UTC).
std::string wireTemplate(const Destination& d) {
  const bool utc = d.timeZone == TimeZone::Utc;
  const std::string pri =
      d.recordFacility == kKeptFacility ? "%PRI%" : "%" + priorityVariable(d) + "%";
  std::string text =
      "template(name=\"" + templateName(d) + "\" type=\"string\"\n  string=\"<" + pri + ">";
  if (d.ietf()) {
    text += std::string("1 %TIMESTAMP:::date-rfc3339") + (utc ? ",date-utc" : "") + "% " +
            hostField(d) + " %APP-NAME% %PROCID% %MSGID% %STRUCTURED-DATA% %msg%\")\n";
  } else {
    text += std::string("%TIMESTAMP") + (utc ? ":::date-rfc3164,date-utc" : "") + "% " +
            hostField(d) + " %syslogtag:1:32% %msg%\")\n";
  }
  return text;
}

// The statement that sets a destination's priority variable; empty when it keeps the
// records' facility.
std::string priorityStatement(const Destination& d) {
  if (d.recordFacility == kKeptFacility) return "";
  return "set " + priorityVariable(d) + " = " + std::to_string(d.recordFacility * 8) +
         " + $syslogseverity;\n";
}

}  // namespace vexosyslog
