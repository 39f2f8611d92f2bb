// The destinations file (docs/settings-file.md, "The destinations file"): one block of
// key=value lines a destination, each starting with its "destination=N" line, every value
// escaped as in the settings file, unknown keys kept with their destination.
#include "destinations.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "settings_text.h"
#include "vexo/error_text.h"
#include "vexo/key_value_text.h"
#include "vexo/unique_fd.h"

namespace vexosyslog {

namespace {

constexpr char kHeader[] = "# vexosyslog further destinations, format 1 (docs/settings-file.md)\n";

// A decimal number of 1 to 5 digits, no sign: every number the file holds (an id, a port,
// a backup's id) is one.
bool parseSmall(const std::string& text, int* value) {
  // Five digits at most keep the number at 99999 or less, so the sum below cannot overflow an int.
  if (text.empty() || text.size() > 5) return false;
  int parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // "514" goes 5, 51, 514. Leading zeros count as digits: "007" gives 7.
    parsed = parsed * 10 + (c - '0');
  }
  *value = parsed;
  return true;
}

// The keys of a block; each once, except "facility", one line per selected application.
enum Seen {
  kEnable,
  kServer,
  kPort,
  kTransport,
  kFormat,
  kSeverity,
  kBackupOf,
  kSpoolBytes,
  kTimeZone,
  kRecordFacility,
  kHostName,
  kHostText,
  kTlsCa,
  kTlsClient,
  kSequence,
  kMaxRecordBytes,
  kSourceAddress,
  kRelp,
  // The size of the `seen` array, so a new key goes above it.
  kSeenCount
};

// The keys of destination 1's block: what the syslog client's settings have no key for (its
// CA is the syslog client's own, uploaded through its module).
bool firstBlockKey(const std::string& key) {
  // A key that is not listed here makes destination 1's block malformed, even one that other
  // blocks would keep as unknown. An option that destination 1 gains must be added here as well as
  // to the parser and the renderer.
  return key == "time_zone" || key == "record_facility" || key == "host_name" ||
         key == "host_text" || key == "sequence" || key == "max_record_bytes" ||
         key == "source_address" || key == "tls_client" || key == "tls_peer" ||
         key == "tls_fingerprint" || key == "relp";
}

// A block is whole when it has every key that has no default.
bool whole(const bool (&seen)[kSeenCount]) {
  return seen[kEnable] && seen[kServer] && seen[kPort] && seen[kTransport] && seen[kFormat];
}

}  // namespace

Destination firstDestination(const VexoSyslogSetting::Impl& settings) {
  Destination d;
  d.id = kFirstDestination;
  d.enable = settings.service != 0;
  d.server = settings.server;
  d.port = settings.port;
  // `ssl` is tested first and wins over `transMode`: ssl 1 with transMode 1 is still TLS. Without
  // it 0 means TCP and any other value UDP. RELP cannot be expressed in these settings;
  // copyWireOptions adds it from the destinations file.
  d.transport = settings.ssl != 0         ? Transport::Tls
                : settings.transMode == 0 ? Transport::Tcp
                                          : Transport::Udp;
  d.format = settings.format == 1 ? Format::Ietf : Format::Bsd;
  d.severity = settings.severity;
  d.facilities = settings.facilities;
  return d;
}

// The getters only fill an Impl, so that the mapping to a Destination stays in the overload above.
Destination firstDestination(const VexoSyslogSetting& setting) {
  VexoSyslogSetting::Impl s;
  s.service = setting.ServiceGet();
  s.server = setting.ServerGet();
  s.port = setting.PortGet();
  s.transMode = setting.TransModeGet();
  s.ssl = setting.SSLGet();
  s.format = setting.FormatGet();
  s.severity = setting.SeverityStrGet();
  s.facilities = setting.FacilityFilterGet();
  return firstDestination(s);
}

// The reverse of firstDestination, except that RELP is lost: Relp is stored as TCP and RelpTls as
// TLS. Only the "relp=1" line that saveDestinations writes keeps it, so a caller that changes it
// needs both.
void storeFirstDestination(const Destination& first, VexoSyslogSetting* setting) {
  setting->ServiceSet(first.enable ? 1 : 0);
  setting->ServerSet(first.server);
  setting->PortSet(first.port);
  setting->TransModeSet(first.stream() ? 0 : 1);
  setting->SSLSet(first.tls() ? 1 : 0);
  setting->FormatSet(first.ietf() ? 1 : 0);
  setting->SeverityStrSet(first.severity);
  setting->FacilityFilterSet(first.facilities);
}

bool parseDestinationsText(const std::string& text, std::vector<Destination>* destinations,
                           size_t* badLine) {
  // Blocks are gathered here and moved out at the end, so a malformed text leaves `*destinations`
  // as it was.
  std::vector<Destination> parsed;
  std::set<int> ids;
  // The marks belong to the block being read, the last of `parsed`, and are cleared at each
  // "destination=" line.
  bool seen[kSeenCount] = {};
  // Destination 1's block holds only what the syslog client's settings have no key for.
  auto done = [&]() { return parsed.back().id == kFirstDestination || whole(seen); };
  // Called for one line at a time; false refuses the whole text, not just the line.
  auto take = [&](const SettingsLine& line) {
    const std::string& key = line.key;
    const std::string& value = line.value;
    if (key == "destination") {
      int id = 0;
      // The block before is checked now, while `seen` still describes it. The last block has no
      // such line after it and is checked once the reading ends.
      if (!parsed.empty() && !done()) return false;
      // The id must be 1 to 8 and new: a second "destination=3" fails because the insert reports
      // that 3 is already there.
      if (!parseSmall(value, &id) || id < kFirstDestination || id > kMaxDestination ||
          !ids.insert(id).second) {
        return false;
      }
      parsed.emplace_back();
      parsed.back().id = id;
      std::fill(std::begin(seen), std::end(seen), false);
      return true;
    }
    if (parsed.empty()) return false;  // every other key belongs to a destination
    // Taken afresh for each line, since emplace_back may move the blocks in memory.
    Destination& d = parsed.back();
    if (d.id == kFirstDestination && !firstBlockKey(key)) return false;
    // Marks a key and refuses its second appearance. The same marks tell `whole` which required
    // keys the block had, so each required key must go through here.
    auto once = [&](Seen which) {
      if (seen[which]) return false;
      seen[which] = true;
      return true;
    };
    if (key == "enable") {
      if (!once(kEnable) || (value != "0" && value != "1")) return false;
      d.enable = value == "1";
    } else if (key == "server") {
      if (!once(kServer)) return false;
      d.server = value;
    } else if (key == "port") {
      if (!once(kPort) || !parseSmall(value, &d.port)) return false;
    } else if (key == "transport") {
      if (!once(kTransport) || !parseTransport(value, &d.transport)) return false;
    } else if (key == "format") {
      if (!once(kFormat) || !parseFormat(value, &d.format)) return false;
    } else if (key == "severity") {
      if (!once(kSeverity)) return false;
      d.severity = value;
    } else if (key == "facility") {
      // May come many times; the order of the lines is kept.
      d.facilities.push_back(value);
    } else if (key == "spool_bytes") {
      char* end = nullptr;
      // strtoll reports overflow through errno and does not clear it on success, so an old error
      // would otherwise refuse a good number.
      errno = 0;
      const long long bytes = strtoll(value.c_str(), &end, 10);
      // The empty value needs its own test, because `*end` is '\0' there too. "1000000" passes;
      // "999999" is below the minimum and "1000000x" leaves `end` at the x. A 0 is refused as
      // well: the service's bound is expressed by leaving the line out.
      if (!once(kSpoolBytes) || value.empty() || *end != '\0' || errno != 0 ||
          bytes < kMinSpoolBytes) {
        return false;
      }
      d.spoolBytes = bytes;
    } else if (key == "backup_of") {
      // A 0 is refused: a destination that is no backup has no such line.
      if (!once(kBackupOf) || !parseSmall(value, &d.backupOf) || d.backupOf < kFirstDestination ||
          d.backupOf > kMaxDestination) {
        return false;
      }
    } else if (key == "time_zone") {
      if (!once(kTimeZone) || !parseTimeZone(value, &d.timeZone)) return false;
    } else if (key == "record_facility") {
      if (!once(kRecordFacility) || !parseRecordFacility(value, &d.recordFacility)) return false;
    } else if (key == "host_name") {
      if (!once(kHostName) || !parseHostName(value, &d.hostName)) return false;
    } else if (key == "host_text") {
      if (!once(kHostText)) return false;
      d.hostText = value;
    } else if (key == "relp" && d.id == kFirstDestination) {
      // Destination 1's stream runs RELP: the syslog client's settings say TCP (or TLS).
      if (!once(kRelp) || value != "1") return false;
      // Only a mark that records are acknowledged. Whether TLS lies under it is not known here;
      // copyWireOptions joins the mark to the transport of the settings, so TLS becomes RelpTls.
      d.transport = Transport::Relp;
    } else if (key == "tls_ca") {
      // Reached only for destinations 2 to 8, as firstBlockKey does not list this key.
      if (!once(kTlsCa) || value != "own") return false;
      d.tlsOptions.ownCa = true;
    } else if (key == "tls_client") {
      if (!once(kTlsClient) || value != "own") return false;
      d.tlsOptions.ownClient = true;
    } else if (key == "tls_peer") {
      // This key repeats, so it is bounded by count instead of by `once`: the 17th name in a block
      // is refused.
      if (value.empty() || d.tlsOptions.peers.size() >= kMaxTlsPeers) return false;
      d.tlsOptions.peers.push_back(value);
    } else if (key == "tls_fingerprint") {
      if (value.empty() || d.tlsOptions.fingerprints.size() >= kMaxTlsPeers) return false;
      d.tlsOptions.fingerprints.push_back(value);
    } else if (key == "sequence") {
      if (!once(kSequence) || (value != "0" && value != "1")) return false;
      d.sequence = value == "1";
    } else if (key == "max_record_bytes") {
      char* end = nullptr;
      errno = 0;
      const long long bytes = strtoll(value.c_str(), &end, 10);
      // Accepts 480 to 1048576. A 0 is refused, and the renderer leaves the line out when no bound
      // is set.
      if (!once(kMaxRecordBytes) || value.empty() || *end != '\0' || errno != 0 ||
          bytes < kMinRecordBytes || bytes > kMaxStreamRecordBytes) {
        return false;
      }
      d.maxRecordBytes = bytes;
    } else if (key == "source_address") {
      if (!once(kSourceAddress)) return false;
      d.sourceAddress = value;
    } else {
      // The raw text is kept, not the decoded value, because the renderer writes it back without
      // escaping it.
      d.unknown.emplace_back(key, line.raw);
    }
    return true;
  };
  // A block left without a key it must have is malformed at the file's last line.
  if (!readSettingsLines(text, take, badLine) || (!parsed.empty() && !done())) {
    return false;
  }
  // Blocks may stand in any order in the file, but callers get them by rising id. The ids are
  // unique by now, so the order is fully determined.
  std::sort(parsed.begin(), parsed.end(),
            [](const Destination& a, const Destination& b) { return a.id < b.id; });
  *destinations = std::move(parsed);
  return true;
}

namespace {

// A destination's wire options, each only when set: a file of a version without them reads
// the same.
std::string wireOptionLines(const Destination& d) {
  // Each key and value form here must be one that parseDestinationsText accepts. Free text is
  // escaped; names from the tables and numbers are written as they are.
  std::string out;
  if (d.timeZone != TimeZone::Local)
    out += std::string("time_zone=") + timeZoneName(d.timeZone) + "\n";
  if (d.recordFacility != kKeptFacility)
    out += std::string("record_facility=") + recordFacilityName(d.recordFacility) + "\n";
  if (d.hostName != HostName::Device)
    out += std::string("host_name=") + hostNameName(d.hostName) + "\n";
  // Depends on the text alone, not on HostName::Fixed.
  if (!d.hostText.empty()) out += "host_text=" + vexo::escapeValue(d.hostText) + "\n";
  if (d.sequence) out += "sequence=1\n";
  if (d.maxRecordBytes != 0) out += "max_record_bytes=" + std::to_string(d.maxRecordBytes) + "\n";
  if (!d.sourceAddress.empty())
    out += "source_address=" + vexo::escapeValue(d.sourceAddress) + "\n";
  return out;
}

// A destination's TLS options, each only when set.
std::string tlsOptionLines(const Destination& d) {
  const DestinationTls& tls = d.tlsOptions;
  std::string out;
  if (tls.ownCa) out += "tls_ca=own\n";
  if (tls.ownClient) out += "tls_client=own\n";
  // One line for each entry, in the list's order, which the parser restores by appending.
  for (const std::string& peer : tls.peers) out += "tls_peer=" + vexo::escapeValue(peer) + "\n";
  for (const std::string& fingerprint : tls.fingerprints)
    out += "tls_fingerprint=" + vexo::escapeValue(fingerprint) + "\n";
  return out;
}

}  // namespace

// The list is taken by value, so sorting it does not disturb the caller's. Sorted blocks make the
// text independent of the order in which destinations were added.
std::string renderDestinationsText(std::vector<Destination> destinations) {
  std::sort(destinations.begin(), destinations.end(),
            [](const Destination& a, const Destination& b) { return a.id < b.id; });
  std::string out = kHeader;
  for (const Destination& d : destinations) {
    if (d.id == kFirstDestination) {
      // Only its wire and TLS options and whether its stream runs RELP, and only when one is
      // set.
      if (d.wireAsAlways() && d.tlsOptions.asAlways() && !d.acknowledged()) continue;
      // Server, port and the other settings keys must stay out of this block, since the parser
      // refuses them there. With RELP as the only option set, the block is just "destination=1"
      // and "relp=1".
      out += "destination=1\n" + wireOptionLines(d) + tlsOptionLines(d);
      if (d.acknowledged()) out += "relp=1\n";
      continue;
    }
    // This line must come first, as the parser gives every later key to the block it opens. The
    // keys that `whole` asks for are then written without condition, so that the block can be read
    // back.
    out += "destination=" + std::to_string(d.id) + "\n";
    out += std::string("enable=") + (d.enable ? "1" : "0") + "\n";
    out += "server=" + vexo::escapeValue(d.server) + "\n";
    out += "port=" + std::to_string(d.port) + "\n";
    out += std::string("transport=") + transportName(d.transport) + "\n";
    out += std::string("format=") + formatName(d.format) + "\n";
    out += "severity=" + vexo::escapeValue(d.severity) + "\n";
    for (const std::string& facility : d.facilities)
      out += "facility=" + vexo::escapeValue(facility) + "\n";
    // Zero means unset here and for the spool bound below, and the parser would refuse it as a
    // value.
    if (d.backupOf != 0) out += "backup_of=" + std::to_string(d.backupOf) + "\n";
    if (d.spoolBytes != 0) out += "spool_bytes=" + std::to_string(d.spoolBytes) + "\n";
    out += wireOptionLines(d);
    out += tlsOptionLines(d);
    // The values are still escaped as they were read; escaping them again would alter them at each
    // save.
    for (const auto& entry : d.unknown) out += entry.first + "=" + entry.second + "\n";
  }
  return out;
}

// Takes destination 1's block out of the list, so that what remains is the added destinations. Its
// options go to `first`, or are dropped when that is null. Without such a block both are left
// unchanged.
void takeFirstWireOptions(std::vector<Destination>* destinations, Destination* first) {
  for (auto at = destinations->begin(); at != destinations->end(); ++at) {
    if (at->id != kFirstDestination) continue;
    if (first != nullptr) copyWireOptions(*at, first);
    // The erase invalidates `at`, so the loop must end here; ids are unique in a parsed list, so
    // there is no second block to find.
    destinations->erase(at);
    return;
  }
}

// Finds the stream transport with the same TLS setting and the wanted acknowledgement: Tcp with
// true gives Relp, RelpTls with false gives Tls. Udp is no stream and comes back unchanged,
// whatever is asked.
Transport acknowledgedOver(Transport transport, bool acknowledged) {
  const TransportRule& rule = transportRule(transport);
  if (!rule.stream) return transport;
  for (const TransportRule& other : kTransports) {
    if (other.stream && other.tls == rule.tls && other.acknowledged == acknowledged)
      return other.transport;
  }
  return transport;
}

void copyWireOptions(const Destination& from, Destination* into) {
  // Only the acknowledgement is carried over, never the transport itself: `into` keeps its own
  // choice of UDP, TCP or TLS. From a Relp source, a Tls target becomes RelpTls.
  into->transport = acknowledgedOver(into->transport, from.acknowledged());
  into->timeZone = from.timeZone;
  into->recordFacility = from.recordFacility;
  into->hostName = from.hostName;
  into->hostText = from.hostText;
  into->tlsOptions = from.tlsOptions;
  into->sequence = from.sequence;
  into->maxRecordBytes = from.maxRecordBytes;
  into->sourceAddress = from.sourceAddress;
}

// Covers the same options as copyWireOptions, so a new one belongs in both. Tcp and Tls count as
// equal here, Tcp and Relp do not. Permitted names and fingerprints are compared in order, so the
// same names rearranged count as a difference.
bool sameWireOptions(const Destination& a, const Destination& b) {
  return a.acknowledged() == b.acknowledged() && a.timeZone == b.timeZone &&
         a.recordFacility == b.recordFacility && a.hostName == b.hostName &&
         a.hostText == b.hostText && a.sequence == b.sequence &&
         a.maxRecordBytes == b.maxRecordBytes && a.sourceAddress == b.sourceAddress &&
         a.tlsOptions == b.tlsOptions;
}

namespace {

// Returns 0 or -1, and counts a file that does not exist as an empty list. Destination 1's block,
// if there is one, is still in the result; both callers take it out.
int readDestinationsFile(const std::string& path, std::vector<Destination>* destinations) {
  vexo::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      destinations->clear();  // none added yet
      return 0;
    }
    syslog(LOG_ERR, "vexosyslog: cannot open destinations file %s: %s", path.c_str(),
           vexo::errnoText(errno).c_str());
    return -1;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    // A signal interrupted the read before it gave any data; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      syslog(LOG_ERR, "vexosyslog: cannot read destinations file %s: %s", path.c_str(),
             vexo::errnoText(errno).c_str());
      return -1;
    }
    if (n == 0) break;
    // A read may give fewer bytes than asked and adds no terminator, so exactly `n` bytes are
    // appended.
    text.append(buffer, static_cast<size_t>(n));
  }
  size_t badLine = 0;
  if (!parseDestinationsText(text, destinations, &badLine)) {
    syslog(LOG_ERR, "vexosyslog: destinations file %s is malformed at line %zu", path.c_str(),
           badLine);
    return -1;
  }
  return 0;
}

}  // namespace

// `first` should already hold the syslog client's settings, since RELP is laid over its transport.
// On failure neither it nor `*destinations` is changed.
int loadDestinations(const std::string& path, std::vector<Destination>* destinations,
                     Destination* first) {
  std::vector<Destination> read;
  if (readDestinationsFile(path, &read) < 0) return -1;
  takeFirstWireOptions(&read, first);
  *destinations = std::move(read);
  return 0;
}

int saveDestinations(const std::string& path, const std::vector<Destination>& destinations,
                     const Destination* first) {
  std::vector<Destination> all = destinations;
  // A block for destination 1 in the caller's list is dropped, or the text could hold two, which
  // the parser refuses. Its options come from `first` or the file instead.
  takeFirstWireOptions(&all, nullptr);
  Destination firstOptions;
  firstOptions.id = kFirstDestination;
  // The default, Udp, would not do: acknowledgedOver leaves it alone, and RELP would be lost. From
  // Tcp, a `first` of RelpTls gives Relp, which is written as "relp=1"; that TLS is used stays in
  // the syslog client's settings.
  firstOptions.transport = Transport::Tcp;  // RELP or not, as `first` (or the file) says
  if (first != nullptr) {
    copyWireOptions(*first, &firstOptions);
  } else {
    // Destination 1's options as the file holds them.
    std::vector<Destination> stored;
    // The file is read before it is replaced, so a caller that changes only destinations 2 to 8
    // can pass null and keep destination 1's options. If there is no file yet, the defaults stand.
    if (readDestinationsFile(path, &stored) == 0) takeFirstWireOptions(&stored, &firstOptions);
  }
  // Added without a check, as the renderer leaves the block out when none of its options is set.
  all.push_back(firstOptions);
  return saveFileAtomically(path, renderDestinationsText(all), "destinations file");
}

}  // namespace vexosyslog
