// The destination value's names: its transports and formats as the files and the web API
// write them.
#include "destination.h"

#include <iterator>
#include <string>
#include <vector>

namespace vexosyslog {

namespace {

// "a, b or c" of `names`.
template <typename Rows>
std::string choices(const Rows& rows) {
  std::string text;
  const size_t count = std::end(rows) - std::begin(rows);
  for (size_t i = 0; i < count; ++i) {
    // The first name is tested for before the last, so a table of one row gives its name alone.
    // The five transports give "udp, tcp, tls, relp or relp-tls", the two formats "bsd or ietf".
    text += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(rows[i].name);
  }
  return text;
}

}  // namespace

std::string transportChoices() { return choices(kTransports); }
std::string formatChoices() { return choices(kFormats); }

// The row is found by comparing values, not by indexing, and a value without a row gets the first
// one, udp. The reference is into a constant table, so callers may keep it.
const TransportRule& transportRule(Transport transport) {
  for (const TransportRule& rule : kTransports) {
    if (rule.transport == transport) return rule;
  }
  return kTransports[0];
}

const char* transportName(Transport transport) { return transportRule(transport).name; }

// The match is exact and case-sensitive: "tls" gives Transport::Tls, "TLS" is refused.
bool parseTransport(const std::string& text, Transport* transport) {
  for (const TransportRule& rule : kTransports) {
    if (text == rule.name) {
      *transport = rule.transport;
      return true;
    }
  }
  return false;
}

const FormatRule& formatRule(Format format) {
  for (const FormatRule& rule : kFormats) {
    if (rule.format == format) return rule;
  }
  return kFormats[0];
}

const char* formatName(Format format) { return formatRule(format).name; }

bool parseFormat(const std::string& text, Format* format) {
  for (const FormatRule& rule : kFormats) {
    if (text == rule.name) {
      *format = rule.format;
      return true;
    }
  }
  return false;
}

std::string timeZoneChoices() { return choices(kTimeZones); }

const char* timeZoneName(TimeZone zone) {
  for (const TimeZoneRule& rule : kTimeZones) {
    if (rule.zone == zone) return rule.name;
  }
  return kTimeZones[0].name;
}

bool parseTimeZone(const std::string& text, TimeZone* zone) {
  for (const TimeZoneRule& rule : kTimeZones) {
    if (text == rule.name) {
      *zone = rule.zone;
      return true;
    }
  }
  return false;
}

std::string recordFacilityChoices() { return choices(kRecordFacilities); }

// Code 16 gives "local0"; a code with no row, such as 3, gives "kept".
const char* recordFacilityName(int code) {
  for (const FacilityRule& rule : kRecordFacilities) {
    if (rule.code == code) return rule.name;
  }
  return kRecordFacilities[0].name;
}

// A match stores -1 for "kept" and 16 to 23 for local0 to local7. Without one `*code` is left
// alone, so failure shows in the result, not in a code of -1.
bool parseRecordFacility(const std::string& text, int* code) {
  for (const FacilityRule& rule : kRecordFacilities) {
    if (text == rule.name) {
      *code = rule.code;
      return true;
    }
  }
  return false;
}

std::string hostNameChoices() { return choices(kHostNames); }

const char* hostNameName(HostName kind) {
  for (const HostNameRule& rule : kHostNames) {
    if (rule.kind == kind) return rule.name;
  }
  return kHostNames[0].name;
}

bool parseHostName(const std::string& text, HostName* kind) {
  for (const HostNameRule& rule : kHostNames) {
    if (text == rule.name) {
      *kind = rule.kind;
      return true;
    }
  }
  return false;
}

// Server names are compared as text, so two spellings of one host are different targets. The id,
// the enable flag and the filters play no part.
bool sameTarget(const Destination& a, const Destination& b) {
  return a.server == b.server && a.port == b.port && a.transport == b.transport &&
         a.format == b.format;
}

std::string targetWords(const Destination& d) {
  return d.server + " port " + std::to_string(d.port) + " (" + transportName(d.transport) + ")";
}

// The pointer is into `all`, so it is good only while that vector lives and is not resized.
const Destination* destinationById(const std::vector<Destination>& all, int id) {
  for (const Destination& d : all) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace vexosyslog
