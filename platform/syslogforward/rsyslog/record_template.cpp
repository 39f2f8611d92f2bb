// What a destination's records look like on the wire (record_template.h).
#include "record_template.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine.h"
#include "names.h"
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
// form, as they have always been sent; with an option of their form set, a template of its
// own.
std::string templateName(const Destination& d) {
  if (!d.recordAsAlways()) return "vexoRecord-" + std::to_string(d.id);
  return d.ietf() ? "RSYSLOG_SyslogRFC5424Format" : "vexoBsd";
}

namespace {

// The variables of the records that a destination numbers: its count (global, kept by the
// instance), each record's number, and the instance's identity.
std::string counterVariable(int numbering) { return "$/vexoseq" + std::to_string(numbering); }
std::string numberVariable(int numbering) { return "$.vexoseq" + std::to_string(numbering); }
constexpr char kInstanceVariable[] = "$.vexoinstance";
// The structured data element of the instance's identity. 32473 is the enterprise number
// that RFC 5612 sets aside for examples and documentation, until the device's maker has one
// of its own.
constexpr char kInstanceElement[] = "vexo@32473";

// The variables of a destination's cut record and the length it is cut to.
std::string recordVariable(const Destination& d) { return "$.vexorec" + std::to_string(d.id); }
std::string cutVariable(const Destination& d) { return "$.vexocut" + std::to_string(d.id); }

}  // namespace

long long recordBound(const Destination& d, bool engineRaised) {
  if (d.maxRecordBytes != 0) return d.maxRecordBytes;
  return engineRaised ? kEngineRecordBytes : 0;
}

std::string sentTemplateName(const Destination& d, bool engineRaised) {
  if (recordBound(d, engineRaised) == 0) return templateName(d);
  return "vexoCut-" + std::to_string(d.id);
}

std::string cutTemplate(const Destination& d) {
  return "template(name=\"vexoCut-" + std::to_string(d.id) + "\" type=\"string\" string=\"%" +
         recordVariable(d) + "%\")\n";
}

std::string numberStatements(int numbering, const std::string& condition) {
  // One worker runs the ruleset that numbers (its queue has one), so no two records get one
  // number and the numbers follow the records' order.
  const std::string count = counterVariable(numbering);
  std::string text = "set " + count + " = " + count + " % " + std::to_string(kMaxSequenceId) +
                     " + 1;\nset " + numberVariable(numbering) + " = " + count + ";\n";
  text +=
      std::string("set ") + kInstanceVariable + " = getenv(\"" + kInstanceIdEnvironment + "\");\n";
  if (condition.empty()) return text;
  return "if " + condition + " then {\n" + text + "}\n";
}

std::string cutStatements(const Destination& d, bool engineRaised) {
  const long long bound = recordBound(d, engineRaised);
  if (bound == 0) return "";
  const std::string record = recordVariable(d), cut = cutVariable(d);
  std::string text = "set " + record + " = exec_template(\"" + templateName(d) + "\");\n";
  text += "if strlen(" + record + ") > " + std::to_string(bound) + " then {\n";
  text += "  set " + cut + " = " + std::to_string(bound) + ";\n";
  // Back over the continuation bytes of a character that the cut would split (at most three
  // in UTF-8); rsyslog's regular expressions read bytes.
  for (int i = 0; i < 3; ++i) {
    text += "  if re_match(substring(" + record + ", " + cut +
            ", 1), \"^[\\x80-\\xbf]\") then set " + cut + " = " + cut + " - 1;\n";
  }
  text += "  set " + record + " = substring(" + record + ", 0, " + cut + ");\n";
  text += "  set $.vexocounted = dyn_inc(\"" + std::string(kTruncatedStats) + "\", \"" +
          std::to_string(d.id) + "\");\n}\n";
  return text;
}

// The template of a destination with a wire option set: the same fields as the form it
// stands for, its time stamp in the zone chosen, its priority from its own variable when it
// sets the facility. rsyslog's RFC 3339 form carries the record's fraction of a second and
// its offset ("Z" in UTC).
std::string wireTemplate(const Destination& d, int numbering) {
  const bool utc = d.timeZone == TimeZone::Utc;
  const std::string pri =
      d.recordFacility == kKeptFacility ? "%PRI%" : "%" + priorityVariable(d) + "%";
  std::string text =
      "template(name=\"" + templateName(d) + "\" type=\"string\"\n  string=\"<" + pri + ">";
  if (d.ietf()) {
    // Numbered, its structured data is the number and the instance's identity: the device's
    // records (from the journal and the BSD socket) carry none of their own.
    const std::string data = d.sequence ? "[meta sequenceId=\\\"%" + numberVariable(numbering) +
                                              "%\\\"][" + kInstanceElement + " instance=\\\"%" +
                                              kInstanceVariable + "%\\\"]"
                                        : std::string("%STRUCTURED-DATA%");
    text += std::string("1 %TIMESTAMP:::date-rfc3339") + (utc ? ",date-utc" : "") + "% " +
            hostField(d) + " %APP-NAME% %PROCID% %MSGID% " + data + " %msg%\")\n";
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
