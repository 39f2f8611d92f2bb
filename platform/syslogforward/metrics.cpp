// The status report as Prometheus metrics: the state and the switch, the instance, rsyslog's
// delivery counters and queue, the losses and the spool, the last test, and each certificate's
// expiry. Names follow Prometheus's conventions (a unit suffix, _total for counters); every family
// is written with its HELP and TYPE, even when it has no sample.
#include "metrics.h"

#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace vexosyslog {

namespace {

// A label value as the text format quotes it.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class MetricsText {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const char* name, const std::string& labels, long long value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + std::to_string(value) + "\n";
  }
  // A figure of the report: written only when it is a number.
  void figure(const char* name, const std::string& labels, const Json::Value& value) {
    if (value.isIntegral()) sample(name, labels, value.asInt64());
  }
  // A family of one figure without labels.
  void single(const char* name, const char* type, const char* help, const Json::Value& value) {
    family(name, type, help);
    figure(name, "", value);
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// "2027-12-24T01:11:21Z" as seconds since the epoch; -1 when it is not such a time.
long long epochOf(const Json::Value& value) {
  if (!value.isString()) return -1;
  struct tm tm = {};
  const char* end = strptime(value.asCString(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<long long>(timegm(&tm));
}

// The states the report names, each a sample (1 for the current one).
const char* const kStates[] = {"off", "starting", "forwarding", "retrying", "failed", "unknown"};

// The certificates of the report, by their key.
const char* const kCertificates[] = {"client_ca", "device_ca", "client_cert"};

// A figure of the status report's delivery: its metric, its key, its help.
struct Counter {
  const char* name;
  const char* key;
  const char* help;
};

// Each destination, by its id: its state and its own figures.
void destinationMetrics(const Json::Value& destinations, MetricsText* w) {
  const char* const destinationStates[] = {"forwarding",  "waiting", "standby",
                                           "taking over", "off",     "unknown"};
  w->family("vexo_syslog_destination_state", "gauge",
            "Each destination's state: 1 for the current one (vexo-syslogctl status).");
  const Counter destinationCounters[] = {
      {"vexo_syslog_destination_records_forwarded_total", "forwarded",
       "Records the destination's server took."},
      {"vexo_syslog_destination_records_discarded_total", "discarded",
       "Records the destination's full queues discarded."},
      {"vexo_syslog_destination_records_truncated_total", "truncated",
       "Records cut to the destination's largest record."},
      {"vexo_syslog_destination_sent_bytes_total", "bytes_sent",
       "Bytes sent to the destination's server."},
  };
  for (const Counter& c : destinationCounters) w->family(c.name, "counter", c.help);
  w->family("vexo_syslog_destination_queue_records", "gauge",
            "Records waiting for the destination, in memory and on disk.");
  for (const Json::Value& d : destinations) {
    const std::string id = "destination=\"" + std::to_string(d["id"].asInt()) + "\"";
    const std::string now = d["state"].asString();
    for (const char* word : destinationStates) {
      w->sample("vexo_syslog_destination_state", id + ",state=\"" + word + "\"",
                now == word ? 1 : 0);
    }
    for (const Counter& c : destinationCounters) w->figure(c.name, id, d["delivery"][c.key]);
    w->figure("vexo_syslog_destination_queue_records", id + ",queue=\"memory\"",
              d["delivery"]["queue_memory"]);
    w->figure("vexo_syslog_destination_queue_records", id + ",queue=\"disk\"",
              d["delivery"]["queue_disk"]);
  }
}

}  // namespace

std::string prometheusText(const Json::Value& status) {
  MetricsText w;
  const std::string state = status["state"].asString();
  w.family("vexo_syslog_forwarding_state", "gauge",
           "The forwarding state: 1 for the current one (vexo-syslogctl status).");
  bool known = false;
  for (const char* word : kStates) {
    known = known || state == word;
    w.sample("vexo_syslog_forwarding_state", "state=\"" + std::string(word) + "\"",
             state == word ? 1 : 0);
  }
  if (!known) w.sample("vexo_syslog_forwarding_state", "state=\"" + labelValue(state) + "\"", 1);
  w.family("vexo_syslog_forwarding_enabled", "gauge", "The stored switch (1 on, 0 off).");
  w.sample("vexo_syslog_forwarding_enabled", "", status["enable"].asBool() ? 1 : 0);

  const Json::Value& instance = status["instance"];
  w.family("vexo_syslog_instance_running", "gauge", "Whether the forwarding instance runs.");
  w.sample("vexo_syslog_instance_running", "", instance["running"].asBool() ? 1 : 0);
  w.single("vexo_syslog_instance_restarts_total", "counter",
           "Restarts of the forwarding instance by its supervisor.", instance["restarts"]);

  // rsyslog's own statistics of the forwarding action and its queue.
  const Json::Value& delivery = status["delivery"];
  const Counter counters[] = {
      {"vexo_syslog_records_forwarded_total", "forwarded", "Records the server took."},
      {"vexo_syslog_records_failed_total", "failed", "Records rsyslog failed to send."},
      {"vexo_syslog_records_discarded_total", "discarded", "Records the full queue discarded."},
      {"vexo_syslog_suspensions_total", "suspended", "Times the server stopped taking records."},
      {"vexo_syslog_resumptions_total", "resumed", "Times the server took records again."},
      {"vexo_syslog_sent_bytes_total", "bytes_sent", "Bytes sent to the server."},
  };
  for (const Counter& c : counters) w.single(c.name, "counter", c.help, delivery[c.key]);
  w.family("vexo_syslog_queue_records", "gauge", "Records waiting, in memory and on disk.");
  w.figure("vexo_syslog_queue_records", "queue=\"memory\"", delivery["queue_memory"]);
  w.figure("vexo_syslog_queue_records", "queue=\"disk\"", delivery["queue_disk"]);

  destinationMetrics(status["destinations"], &w);

  // What was lost, and the spool against its bound (a warning before it is full).
  const Json::Value& losses = status["losses"];
  w.family("vexo_syslog_records_lost_total", "counter",
           "Records lost: the spool full (the newest go), a memory queue full, journald's rate "
           "limit.");
  w.figure("vexo_syslog_records_lost_total", "why=\"spool_full\"", losses["spool_full"]);
  w.figure("vexo_syslog_records_lost_total", "why=\"queue_full\"", losses["queue_full"]);
  w.figure("vexo_syslog_records_lost_total", "why=\"journal_suppressed\"",
           losses["journal_suppressed"]);
  w.single("vexo_syslog_rate_limited_messages_total", "counter",
           "rsyslog's own messages its rate limiter dropped.", losses["rate_limited_messages"]);
  const Json::Value& spool = status["spool"];
  w.single("vexo_syslog_spool_bytes", "gauge", "Bytes of the spool's files on disk.",
           spool["bytes"]);
  w.single("vexo_syslog_spool_limit_bytes", "gauge",
           "The spool's bound; past it the newest records are discarded.", spool["limit_bytes"]);

  const Json::Value& test = status["last_test"];
  w.family("vexo_syslog_last_test_success", "gauge", "Whether the last test record was sent.");
  w.family("vexo_syslog_last_test_timestamp_seconds", "gauge", "When the last test record ran.");
  if (test.isObject()) {
    w.sample("vexo_syslog_last_test_success", "", test["ok"].asBool() ? 1 : 0);
    w.figure("vexo_syslog_last_test_timestamp_seconds", "", test["time_seconds"]);
  }

  const Json::Value& certificates = status["certificates"];
  w.family("vexo_syslog_certificate_installed", "gauge", "Whether the certificate is installed.");
  w.family("vexo_syslog_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate expires (its notAfter).");
  // The service's, then each destination's own ("destination_N_ca", "destination_N_client_cert").
  std::vector<std::pair<std::string, const Json::Value*>> all;
  for (const char* key : kCertificates) all.emplace_back(key, &certificates[key]);
  for (const Json::Value& own : certificates["destinations"]) {
    const std::string prefix = "destination_" + std::to_string(own["id"].asInt()) + "_";
    for (const char* key : {"ca", "client_cert"}) {
      if (own.isMember(key)) all.emplace_back(prefix + key, &own[key]);
    }
  }
  for (const auto& [key, at] : all) {
    const Json::Value& cert = *at;
    const std::string labels = "certificate=\"" + key + "\"";
    w.sample("vexo_syslog_certificate_installed", labels, cert["installed"].asBool() ? 1 : 0);
    long long expiry = epochOf(cert["not_after"]);
    if (expiry >= 0) {
      w.sample("vexo_syslog_certificate_expiry_timestamp_seconds",
               labels + ",subject=\"" + labelValue(cert["subject"].asString()) + "\"", expiry);
    }
  }
  return w.text();
}

}  // namespace vexosyslog
