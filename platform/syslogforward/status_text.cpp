// The status report as text for a person (vexo-syslogctl status).
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "status.h"
#include "status_parts.h"

namespace vexosyslog {
namespace {

// Renders the finished JSON status report as lines of text, working from the report alone.
// statusText goes through the report's sections in a fixed order, appending to one string, and
// leaves the certificate lines to certificatesText. A TLS peer's certificate is worded by
// peerCertificateWords, both for a destination's line and for the last failure. Null values come
// out as "-", as "none" or as no text at all, depending on the section. Most labels are padded to
// 14 columns, and continuation lines are indented by the same 14 spaces.
std::string text(const Json::Value& v) {
  return v.isNull() ? std::string("-") : v.isString() ? v.asString() : v.toStyledString();
}

// The certificates' lines: each file's first certificate, a bundle's further ones under it.
std::string certificatesText(const Json::Value& certs) {
  std::string out;
  // The rows point into `certs` instead of copying, so it must outlive them. The service's three
  // files always get a row, even when absent from the report: looking up a missing member of a
  // const value yields null.
  std::vector<std::pair<const Json::Value*, std::string>> rows = {
      {&certs["client_ca"], "client CA:    "},
      {&certs["device_ca"], "device CA:    "},
      {&certs["client_cert"], "client cert:  "}};
  // A destination's own, after the service's.
  for (const Json::Value& own : certs["destinations"]) {
    // The padding after the id lines up for a one-digit id: "CA of 2:" is 8 characters and 6
    // spaces make 14; a longer id shifts its row to the right.
    const std::string id = std::to_string(own["id"].asInt());
    // Unlike the service's files, a destination's file gets a row only if the report has the
    // member, so a destination without its own certificates adds no "none" lines.
    if (own.isMember("ca")) rows.emplace_back(&own["ca"], "CA of " + id + ":      ");
    if (own.isMember("client_cert"))
      rows.emplace_back(&own["client_cert"], "cert of " + id + ":    ");
  }
  for (const auto& row : rows) {
    const Json::Value& cert = *row.first;
    out += row.second;
    // A null entry reads as false here too, so a missing entry and an uninstalled file both print
    // "none".
    if (!cert["installed"].asBool()) {
      out += "none\n";
      continue;
    }
    const Json::Value& bundle = cert["bundle"];
    // `bundle` already includes the first certificate, so it replaces `cert` rather than adding to
    // it: a bundle of 3 gives 3 lines, the first beside the label. Without a bundle the loop runs
    // once, on `cert` itself.
    const unsigned count = bundle.isArray() ? bundle.size() : 1;
    for (unsigned i = 0; i < count; ++i) {
      const Json::Value& one = bundle.isArray() ? bundle[i] : cert;
      // A bundle's further certificates, each on a line of its own under the first.
      if (i > 0) out += "              ";
      out += one["subject"].asString() + ", valid until " + text(one["not_after"]);
      // Issuer and SHA-256 are there only when the certificates were read with `full`.
      if (one.isMember("issuer")) out += ", issued by " + one["issuer"].asString();
      if (one.isMember("sha256")) out += ", SHA-256 " + one["sha256"].asString();
      out += "\n";
    }
  }
  return out;
}

// The server's certificate that a TLS failure names ("the server's certificate: subject ...,
// issuer ..., fingerprint ..."), after `lead`; empty when none is named.
std::string peerCertificateWords(const Json::Value& peer, const char* lead) {
  // With no certificate named, `lead` is dropped as well, so callers can append the result
  // unconditionally.
  if (!peer.isObject() || peer.empty()) return "";
  std::string words;
  for (const char* field : {"subject", "issuer", "fingerprint"}) {
    if (!peer[field].isString()) continue;
    // The comma depends on what has been written so far, not on the field's position: with no
    // issuer the words are "subject A, fingerprint F".
    words += std::string(words.empty() ? "" : ", ") + field + " " + peer[field].asString();
  }
  return std::string(lead) + "the server's certificate: " + words;
}

}  // namespace

std::string statusText(const Json::Value& s) {
  // Keeps an unknown figure ("-") apart from a counted 0.
  auto number = [](const Json::Value& v) {
    return v.isNull() ? std::string("-") : std::to_string(v.asInt64());
  };
  std::string out;
  out += "state:        " + s["state"].asString();
  if (!s["reason"].asString().empty()) out += " (" + s["reason"].asString() + ")";
  out += "\n";
  out += std::string("switch:       ") + (s["enable"].asBool() ? "on" : "off") + "\n";
  out +=
      "target:       " + targetWords(s["target"]) + ", " + s["target"]["format"].asString() + "\n";
  const Json::Value& i = s["instance"];
  if (i["running"].asBool()) {
    out += "instance:     pid " + number(i["pid"]) + " since " + text(i["since"]) + ", " +
           (i["supervised"].asBool() ? "supervised (pid " + number(i["supervisor_pid"]) + ")"
                                     : std::string("not supervised")) +
           "\n";
  } else {
    out += "instance:     not running\n";
  }
  out += "restarts:     " + number(i["restarts"]);
  if (!i["last_exit"].isNull()) {
    out += ", last exit: " + i["last_exit"].asString() + " at " + text(i["last_exit_time"]);
  }
  // A null count converts to 0, so this clause stays out when the report has no such restart.
  if (i["supervisor_restarts"].asInt64() > 0) {
    const long long n = i["supervisor_restarts"].asInt64();
    out += "; the supervisor ended unexpectedly and was started again " +
           (n == 1 ? std::string("once") : std::to_string(n) + " times") + ", last at " +
           text(i["supervisor_restarted"]);
  }
  out += "\n";
  const Json::Value& d = s["delivery"];
  out += "delivery:     forwarded " + number(d["forwarded"]) + ", waiting " + number(d["waiting"]) +
         ", failed " + number(d["failed"]) + ", suspended " + number(d["suspended"]) +
         ", resumed " + number(d["resumed"]) + "\n";
  out += "queue:        " + number(d["queue_memory"]) + " in memory, " + number(d["queue_disk"]) +
         " on disk, " + number(d["discarded"]) + " discarded" +
         (d["truncated"].isIntegral() && d["truncated"].asInt64() > 0
              ? ", " + number(d["truncated"]) + " truncated to the largest record"
              : std::string()) +
         "\n";
  // Beside further destinations, a line each (destination 1's figures are the ones above).
  const Json::Value& destinations = s["destinations"];
  // A single destination would only repeat the delivery and queue lines above.
  if (destinations.isArray() && destinations.size() > 1) {
    // This `d` hides the outer one: inside the loop it is a whole destination, and `dd` is its
    // delivery.
    for (const Json::Value& d : destinations) {
      const Json::Value& dd = d["delivery"];
      out += "destination " + std::to_string(d["id"].asInt()) + ": " + d["state"].asString() +
             ", " + targetWords(d["target"]) + ", " + d["target"]["format"].asString();
      if (!d["backup_of"].isNull()) out += ", backup of " + std::to_string(d["backup_of"].asInt());
      out += ", forwarded " + number(dd["forwarded"]) + ", waiting " + number(dd["waiting"]);
      if (dd["truncated"].isIntegral() && dd["truncated"].asInt64() > 0)
        out += ", truncated " + number(dd["truncated"]);
      if (!d["reason"].asString().empty()) out += " (" + d["reason"].asString() + ")";
      out += peerCertificateWords(d["last_failure"]["peer_certificate"], "; ");
      out += "\n";
    }
  }
  const Json::Value& l = s["losses"];
  // Without a losses object the line is left out, rather than printed with dashes.
  if (l.isObject()) {
    out +=
        "losses:       " + number(l["records"]) + " records discarded (" + number(l["spool_full"]) +
        " spool full, " + number(l["queue_full"]) + " memory queue full, " +
        number(l["journal_suppressed"]) + " suppressed by journald), " +
        number(l["rate_limited_messages"]) +
        " of the forwarding service's own messages rate-limited" +
        (l["crashes"].asInt64() > 0 ? ", up to " + number(l["crash_lost_up_to"]) +
                                          " a destination in " + number(l["crashes"]) + " crashes"
                                    : std::string()) +
        (l["since"].isNull() ? std::string() : ", since " + l["since"].asString()) + "\n";
  }
  const Json::Value& sp = s["spool"];
  if (sp.isObject() && !sp["bytes"].isNull()) {
    out += "spool:        " + number(sp["bytes"]) + " of " + number(sp["limit_bytes"]) + " bytes";
    if (!sp["used_percent"].isNull()) out += " (" + number(sp["used_percent"]) + "%)";
    out += "\n";
  }
  const Json::Value& f = s["last_failure"];
  if (!f.isNull()) {
    // The lead carries the line break and indent, so the certificate gets its own line, and no
    // blank line appears when there is none.
    out += "last failure: " + f["reason"].asString() + " (since " + text(f["since"]) +
           ", last at " + text(f["time"]) + ")" +
           peerCertificateWords(f["peer_certificate"], "\n              ") + "\n";
  }
  const Json::Value& c = s["last_command"];
  out += "last command: ";
  // A command's reason is printed whenever it isn't empty, even after a success; the test below
  // gives its reason only on failure.
  out += c.isNull() ? std::string("none")
                    : c["command"].asString() + (c["ok"].asBool() ? " succeeded" : " failed") +
                          " at " + text(c["time"]) +
                          (c["reason"].asString().empty() ? "" : ": " + c["reason"].asString());
  out += "\n";
  const Json::Value& t = s["last_test"];
  out += "last test:    ";
  out += t.isNull() ? std::string("none")
                    : std::string(t["ok"].asBool() ? "sent" : "not sent") + " to " +
                          text(t["target"]) + " at " + text(t["time"]) +
                          (t["ok"].asBool() ? "" : ": " + t["reason"].asString());
  out += "\n";
  out += certificatesText(s["certificates"]);
  // Iterating a null value makes no passes, so a report without warnings adds nothing here.
  for (const Json::Value& warning : s["warnings"])
    out += "warning:      " + warning.asString() + "\n";
  return out;
}

}  // namespace vexosyslog
