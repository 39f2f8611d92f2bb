// The status report as Prometheus metrics: what each report gives, figures never read left
// out, label values quoted, and the whole text read by a parser we did not write (Debian's
// python3-prometheus-client, the client library's own parser).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "json_text.h"
#include "metrics.h"
#include "scratch_dir.h"

namespace {

using vexotest::JsonOf;
using vexotest::ScratchDir;
using vexotest::WriteFile;

// A forwarding device with every figure read, its certificates and a last test.
const char kForwarding[] = R"({
  "state": "forwarding", "enable": true,
  "instance": {"running": true, "restarts": 2},
  "delivery": {"forwarded": 120, "failed": 1, "discarded": 0, "suspended": 3, "resumed": 3,
               "bytes_sent": 9000, "queue_memory": 4, "queue_disk": 0},
  "last_test": {"ok": true, "time_seconds": 1798155506},
  "losses": {"records": 24, "spool_full": 12, "queue_full": 5, "journal_suppressed": 7,
             "rate_limited_messages": 3},
  "spool": {"bytes": 850000, "limit_bytes": 1000000},
  "certificates": {
    "client_ca": {"installed": true, "subject": "CN=Example \"syslog\" CA\\x",
                  "not_after": "2027-12-24T01:11:21Z"},
    "device_ca": {"installed": true, "subject": "CN=VEXO syslog device CA",
                  "not_after": "2036-12-21T01:11:21Z"},
    "client_cert": {"installed": false}}
})";

// Switched off, nothing running, no statistics read (their figures null), no test yet.
const char kOff[] = R"({
  "state": "off", "enable": false,
  "instance": {"running": false, "restarts": 0},
  "delivery": {"forwarded": null, "failed": null, "queue_memory": null, "queue_disk": null},
  "last_test": null,
  "certificates": {"client_ca": {"installed": false}, "device_ca": {"installed": false},
                   "client_cert": {"installed": false}}
})";

struct Case {
  const char* label;
  const char* json;
  std::vector<const char*> lines;    // samples the text holds
  std::vector<const char*> missing;  // text it must not hold
};

const Case kCases[] = {
    {"Forwarding",
     kForwarding,
     {"vexo_syslog_forwarding_state{state=\"forwarding\"} 1\n",
      "vexo_syslog_forwarding_state{state=\"off\"} 0\n", "vexo_syslog_forwarding_enabled 1\n",
      "vexo_syslog_instance_running 1\n", "vexo_syslog_instance_restarts_total 2\n",
      "vexo_syslog_records_forwarded_total 120\n", "vexo_syslog_records_failed_total 1\n",
      "vexo_syslog_suspensions_total 3\n", "vexo_syslog_sent_bytes_total 9000\n",
      "vexo_syslog_queue_records{queue=\"memory\"} 4\n",
      "vexo_syslog_queue_records{queue=\"disk\"} 0\n", "vexo_syslog_last_test_success 1\n",
      "vexo_syslog_last_test_timestamp_seconds 1798155506\n",
      "vexo_syslog_records_lost_total{why=\"spool_full\"} 12\n",
      "vexo_syslog_records_lost_total{why=\"queue_full\"} 5\n",
      "vexo_syslog_records_lost_total{why=\"journal_suppressed\"} 7\n",
      "vexo_syslog_rate_limited_messages_total 3\n", "vexo_syslog_spool_bytes 850000\n",
      "vexo_syslog_spool_limit_bytes 1000000\n",
      "vexo_syslog_certificate_installed{certificate=\"client_cert\"} 0\n",
      // 2027-12-24T01:11:21Z; the subject's quote and backslash escaped.
      "vexo_syslog_certificate_expiry_timestamp_seconds{certificate=\"client_ca\","
      "subject=\"CN=Example \\\"syslog\\\" CA\\\\x\"} 1829610681\n"},
     {"certificate=\"client_cert\",subject"}},
    {"OffWithNothingRead",
     kOff,
     {"vexo_syslog_forwarding_state{state=\"off\"} 1\n", "vexo_syslog_forwarding_enabled 0\n",
      "vexo_syslog_instance_running 0\n", "# TYPE vexo_syslog_records_forwarded_total counter\n"},
     // A figure never read is no sample, not a 0 (a sample's line starts with its name).
     {"\nvexo_syslog_records_forwarded_total ", "\nvexo_syslog_queue_records{",
      "\nvexo_syslog_records_lost_total{", "\nvexo_syslog_spool_bytes ",
      "\nvexo_syslog_last_test_success ", "\nvexo_syslog_certificate_expiry_timestamp_seconds{"}},
    {"UnknownStateWord",
     R"({"state": "paused"})",
     {"vexo_syslog_forwarding_state{state=\"paused\"} 1\n"},
     {}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Metrics : public ::testing::TestWithParam<Case> {};

TEST_P(Metrics, SayWhatTheReportSays) {
  std::string text = vexosyslog::prometheusText(JsonOf(GetParam().json));
  for (const char* line : GetParam().lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  for (const char* absent : GetParam().missing) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "in:\n" << text;
  }
}

// The client library's parser reads every family and sample of the text; it prints one
// line per family (name, type, number of samples) and fails on anything it cannot read.
TEST_P(Metrics, ParseAsPrometheusText) {
  const char* python = "/usr/bin/python3";
  ScratchDir dir;
  std::string out, err;
  if (vexotest::Run({python, "-c", "import prometheus_client.parser"}, dir.path(), &out, &err) !=
      0) {
    GTEST_SKIP() << "no python3-prometheus-client (scripts/bootstrap installs it)";
  }
  std::string file = dir / "vexo-syslogclient.prom";
  WriteFile(file, vexosyslog::prometheusText(JsonOf(GetParam().json)));
  const char* script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "for f in parse(open(sys.argv[1]).read()):\n"
      "    print(f.name, f.type, len(f.samples))\n";
  ASSERT_EQ(vexotest::Run({python, "-c", script, file}, dir.path(), &out, &err), 0) << err;
  // Counters are named without their _total by the parser.
  EXPECT_NE(out.find("vexo_syslog_forwarding_state gauge "), std::string::npos) << out;
  EXPECT_NE(out.find("vexo_syslog_records_forwarded counter "), std::string::npos) << out;
  EXPECT_NE(out.find("vexo_syslog_certificate_expiry_timestamp_seconds gauge "), std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Reports, Metrics, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
