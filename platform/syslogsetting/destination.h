// One destination of the device's records, the value every room of the platform passes on:
// where its records go, how, which of them, and whose backup it is. Its text forms (the
// settings file, the destinations file, the web API) are parsed into it once, at the edge.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

namespace vexosyslog {

// Destination 1 is the syslog client's settings; the store keeps 2 to kMaxDestination.
inline constexpr int kFirstDestination = 1;
inline constexpr int kMaxDestination = 8;
// The smallest bound of a destination's queues on disk that may be set: a few thousand
// records.
inline constexpr long long kMinSpoolBytes = 1000000;

enum class Transport { Udp, Tcp, Tls, Relp, RelpTls };
enum class Format { Bsd, Ietf };

// One transport: its name in the files and the web API, whether its records go on a stream
// (TCP), whether that stream is TLS, and whether the server acknowledges each record (RELP:
// records that a broken connection left unacknowledged are sent again). A stream that is not
// RELP frames its records itself (by the format's framing).
struct TransportRule {
  Transport transport;
  const char* name;
  bool stream;
  bool tls;
  bool acknowledged;
};
inline constexpr TransportRule kTransports[] = {
    /* transport, name, stream, tls, acknowledged */
    {Transport::Udp, "udp", false, false, false},
    {Transport::Tcp, "tcp", true, false, false},
    {Transport::Tls, "tls", true, true, false},
    {Transport::Relp, "relp", true, false, true},
    {Transport::RelpTls, "relp-tls", true, true, true},
};

// One record format: its name in the files and the web API, and how its records are framed
// on a stream, TCP and TLS alike: IETF records octet-counted (RFC 6587, RFC 5425), BSD
// records LF-terminated, as line-framed BSD receivers read them (docs/tls.md says why).
struct FormatRule {
  Format format;
  const char* name;
  bool octetCounted;
};
inline constexpr FormatRule kFormats[] = {
    /* format, name, octetCounted */
    {Format::Bsd, "bsd", false},   // RFC 3164
    {Format::Ietf, "ietf", true},  // RFC 5424
};

// The zone of a record's time stamp: the device's local time (with its offset in RFC 5424)
// or UTC. Both forms carry the record's fraction of a second as the system gives it (the
// socket's and the journal's records: microseconds), RFC 5424 always with its offset.
enum class TimeZone { Local, Utc };
struct TimeZoneRule {
  TimeZone zone;
  const char* name;
};
inline constexpr TimeZoneRule kTimeZones[] = {
    /* zone, name */
    {TimeZone::Local, "local"},
    {TimeZone::Utc, "utc"},
};

// The facility a record is sent with: its own (kept), or one of local0 to local7 in its
// place. Its name in the files and the web API, and its code (-1: kept).
struct FacilityRule {
  int code;
  const char* name;
};
inline constexpr int kKeptFacility = -1;
inline constexpr FacilityRule kRecordFacilities[] = {
    /* code, name */
    {kKeptFacility, "kept"}, {16, "local0"}, {17, "local1"}, {18, "local2"}, {19, "local3"},
    {20, "local4"},          {21, "local5"}, {22, "local6"}, {23, "local7"},
};

// The host name a record carries: the device's, as the engine takes it (as always), its first
// label, its fully qualified name, or a fixed text (a host name or an address) of its own.
enum class HostName { Device, Short, Fqdn, Fixed };
struct HostNameRule {
  HostName kind;
  const char* name;
};
inline constexpr HostNameRule kHostNames[] = {
    /* kind, name */
    {HostName::Device, "device"},
    {HostName::Short, "short"},
    {HostName::Fqdn, "fqdn"},
    {HostName::Fixed, "fixed"},
};

// The bounds of a destination's largest record, its header counted: what any receiver must
// take (RFC 5426: 480 bytes), and the most that fits in one UDP datagram over IPv4, or that
// a stream's record may hold. Unset, a record is as long as the engine makes it, as always
// (docs/forwarding.md, "What each destination puts on the wire").
inline constexpr long long kMinRecordBytes = 480;
inline constexpr long long kMaxDatagramRecordBytes = 65507;
inline constexpr long long kMaxStreamRecordBytes = 1048576;

// The names of every transport, or of every format, as a refusal lists them ("udp, tcp or
// tls").
std::string transportChoices();
std::string formatChoices();

const TransportRule& transportRule(Transport transport);
const char* transportName(Transport transport);
// False when `text` names no transport; `*transport` is left as it was.
bool parseTransport(const std::string& text, Transport* transport);
const FormatRule& formatRule(Format format);
const char* formatName(Format format);
// False when `text` names no format; `*format` is left as it was.
bool parseFormat(const std::string& text, Format* format);
std::string timeZoneChoices();
const char* timeZoneName(TimeZone zone);
bool parseTimeZone(const std::string& text, TimeZone* zone);
// "kept, local0, ... or local7".
std::string recordFacilityChoices();
const char* recordFacilityName(int code);
bool parseRecordFacility(const std::string& text, int* code);
std::string hostNameChoices();
const char* hostNameName(HostName kind);
bool parseHostName(const std::string& text, HostName* kind);

// The device applications a destination's application filter selects: their keys in the web
// API's "app_filter" and the facility (program) names that the store keeps and the engine
// matches. The syslog client module keeps its own copy, which its contract fixes.
struct Application {
  const char* key;
  const char* facility;
};
inline constexpr Application kApplications[] = {
    /* key, facility */
    {"fabric", "Fabric"},
    {"gateway", "Gateway"},
    {"parcel", "ParcelCourier"},
    {"webdesk", "WebDesk"},
    {"lanshare", "DeskShareService"},
    {"diskwire", "Diskwire"},
    {"cardimport", "CardImport"},
    {"vault", "Vault"},
    {"offsite", "OffsiteVault"},
    {"rmc", "RMC"},
};

// How a TLS destination checks its server and what it presents of its own. The defaults are
// what the device has always done: the syslog client's CA verifies the chain, the server field
// is the name the certificate must carry (a host name; an address: the chain alone), the
// device's client certificate is presented.
struct DestinationTls {
  bool ownCa = false;      // its own uploaded CA file, in place of the syslog client's
  bool ownClient = false;  // its own uploaded client certificate and key, in place of the device's
  // Names the server's certificate may carry in place of the server field (any one of them; a
  // "*." wildcard as the first label); empty: the server field.
  std::vector<std::string> peers;
  // Certificates pinned by their SHA-256 fingerprints ("SHA256:AB:CD:...", upper case): the
  // server's must be one of them, its chain still verified by the CA; empty: none pinned.
  std::vector<std::string> fingerprints;

  bool asAlways() const { return !ownCa && !ownClient && peers.empty() && fingerprints.empty(); }
  bool operator==(const DestinationTls& o) const {
    return ownCa == o.ownCa && ownClient == o.ownClient && peers == o.peers &&
           fingerprints == o.fingerprints;
  }
  bool operator!=(const DestinationTls& o) const { return !(*this == o); }
};
// At most this many permitted names, and as many pinned fingerprints, a destination.
inline constexpr size_t kMaxTlsPeers = 16;

struct Destination {
  int id = 0;
  bool enable = false;
  std::string server;
  int port = 514;
  Transport transport = Transport::Udp;
  Format format = Format::Bsd;
  std::string severity;               // the severity filter's words; empty: every severity
  std::list<std::string> facilities;  // the selected device applications' facility names
  int backupOf = 0;                   // the destination it stands in for; 0: none
  // The bound in bytes of each of its queues on disk (what waits for a slow server, what
  // waits for one that is away); 0: the service's bound.
  long long spoolBytes = 0;
  // What its records carry on the wire; the defaults are what the device has always sent.
  TimeZone timeZone = TimeZone::Local;
  int recordFacility = kKeptFacility;  // a kRecordFacilities code
  HostName hostName = HostName::Device;
  std::string hostText;  // the fixed host name (HostName::Fixed); otherwise unused
  DestinationTls
      tlsOptions;  // its TLS peer check and certificates (used when its transport is TLS)
  // Each record carries its number in RFC 5424 structured data (IETF format only).
  bool sequence = false;
  // The largest record in bytes, its header counted; longer ones are cut at a character's
  // boundary and counted. 0: the engine's bound, as always.
  long long maxRecordBytes = 0;
  // The device's address its records leave from (UDP only); empty: the system's choice.
  std::string sourceAddress;
  // Lines of its block whose keys this version does not know, kept on save (still escaped).
  std::vector<std::pair<std::string, std::string>> unknown;

  bool stream() const { return transportRule(transport).stream; }
  bool tls() const { return transportRule(transport).tls; }
  // Its server acknowledges every record (RELP).
  bool acknowledged() const { return transportRule(transport).acknowledged; }
  bool ietf() const { return format == Format::Ietf; }
  // Its records are octet-counted on a stream (otherwise LF-terminated).
  bool octetCounted() const { return formatRule(format).octetCounted; }
  // Its records have the form the device has always sent (no option of their form set).
  bool recordAsAlways() const {
    return timeZone == TimeZone::Local && recordFacility == kKeptFacility &&
           hostName == HostName::Device && !sequence;
  }
  // Its records leave as the device has always sent them (no wire option set).
  bool wireAsAlways() const {
    return recordAsAlways() && maxRecordBytes == 0 && sourceAddress.empty();
  }
};

// Whether two destinations send to the same place in the same way: server, port, transport
// and format (what the status calls a target).
bool sameTarget(const Destination& a, const Destination& b);

// "127.0.0.1 port 5514 (tcp)": a target in log lines, outcomes and warnings. Only a server
// that passed the rule table is ever quoted.
std::string targetWords(const Destination& d);

// The destination with `id` among `all`, or null.
const Destination* destinationById(const std::vector<Destination>& all, int id);

}  // namespace vexosyslog
