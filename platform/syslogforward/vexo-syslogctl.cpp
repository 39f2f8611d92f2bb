// vexo-syslogctl: the device's command for the forwarding service: `boot` at device start,
// `stop` at shutdown, `reconcile` at the host's start, `status` (text or JSON) for people and
// scripts.
#include <stdio.h>
#include <string.h>

#include <string>

#include <json/writer.h>

#include "metrics.h"
#include "service.h"
#include "status.h"
#include "vexo/files.h"
#include "vexo/root.h"
#include "vexo/version.h"

namespace {

// Turns one command word into one call on the forwarding service and the result into an exit
// status. main checks the argument count before it calls the service, so a usage error changes
// nothing. The status and metrics commands render the same serviceStatus report, while boot,
// reconcile and stop reduce their result to 0 or 1. Each call gets a default-constructed
// ServiceConfig, so no path or time can be set from the command line.
const char* const kSettingsFile = VEXO_SETTINGS_FILE;

// Exit statuses (docs/forwarding.md).
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// This and the two below come only from status(); metrics exits 0 once its text is out, even when
// the state it reports is "failed".
constexpr int kRetrying = 3;
constexpr int kNotRunning = 4;
constexpr int kUnknown = 5;

const char kUsageText[] =
    "usage: vexo-syslogctl COMMAND\n"
    "\n"
    "The device's forwarding service (the private rsyslogd that sends the device's records\n"
    "to the remote syslog server).\n"
    "\n"
    "commands:\n"
    "  boot           start forwarding when the stored switch is on (at device start)\n"
    "  stop           stop forwarding; the stored switch stays as it is (at shutdown)\n"
    "  reconcile      make what runs what is stored: start, restart or stop (at the web\n"
    "                 API host's start)\n"
    "  status         the status report as text\n"
    "  status --json  the status report as one JSON object\n"
    "  metrics [FILE] the status as Prometheus metrics, on standard output or written\n"
    "                 whole to FILE (for node_exporter's textfile collector)\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "\n"
    "exit status:\n"
    "  0  done; for status: \"off\", \"starting\" (nothing delivered yet) or \"forwarding\"\n"
    "  1  boot, stop or reconcile failed, the status could not be read, or FILE not written\n"
    "  2  usage error\n"
    "  3  status: \"retrying\" (the server does not take records; they wait in the queue)\n"
    "  4  status: \"failed\" (switched on, but no instance runs)\n"
    "  5  status: \"unknown\" (the forwarding service's delivery figures cannot be read)\n";

// Goes to stderr so that a script capturing standard output does not take the help for a report;
// --help prints the same text to stdout and exits 0.
int usage() {
  fputs(kUsageText, stderr);
  return kUsage;
}

int status(bool json) {
  Json::Value report = vexosyslog::serviceStatus(kSettingsFile, vexosyslog::ServiceConfig());
  if (json) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    printf("%s\n", Json::writeString(builder, report).c_str());
  } else {
    fputs(vexosyslog::statusText(report).c_str(), stdout);
  }
  // The exit status follows the state alone, with or without --json: "retrying" prints its report
  // and exits 3. A state not named here, such as "off", exits 0.
  const std::string state = report["state"].asString();
  return state == "retrying"  ? kRetrying
         : state == "failed"  ? kNotRunning
         : state == "unknown" ? kUnknown
                              : kOk;
}

// The metrics on standard output, or written to a temporary file beside FILE and renamed
// over it, so that a collector never reads half of them.
int metrics(const char* file) {
  const std::string text = vexosyslog::prometheusText(
      vexosyslog::serviceStatus(kSettingsFile, vexosyslog::ServiceConfig()));
  if (file == nullptr) {
    fputs(text.c_str(), stdout);
    return kOk;
  }
  if (!vexo::writeFileAtomic(file, text, 0644, 0)) {
    fprintf(stderr, "vexo-syslogctl: metrics: cannot write %s\n", file);
    return kFailed;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (argc != 2) return usage();
    fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "--version") {
    if (argc != 2) return usage();
    printf("vexo-syslogctl %s\n", VEXO_VERSION);
    return kOk;
  }
  if (command == "status") {
    if (argc == 2) return status(false);
    if (argc == 3 && strcmp(argv[2], "--json") == 0) return status(true);
    return usage();
  }
  if (command == "metrics") {
    if (argc > 3) return usage();
    return metrics(argc == 3 ? argv[2] : nullptr);
  }
  if (argc != 2) return usage();
  if (command == "boot") {
    std::string outcome;
    int result = vexosyslog::serviceBoot(kSettingsFile, vexosyslog::ServiceConfig(), &outcome);
    printf("vexo-syslogctl: boot: %s\n", outcome.c_str());
    return result == 0 ? kOk : kFailed;
  }
  if (command == "reconcile") {
    std::string outcome;
    int result = vexosyslog::serviceReconcile(vexosyslog::ServiceConfig(), &outcome);
    printf("vexo-syslogctl: reconcile: %s\n", outcome.c_str());
    return result == 0 ? kOk : kFailed;
  }
  if (command == "stop") {
    if (vexosyslog::serviceCommand(std::vector<vexosyslog::Destination>(), SYSLOG_SERVICE_STOP,
                                   vexosyslog::ServiceConfig()) != 0) {
      fprintf(stderr, "vexo-syslogctl: stop: the forwarding instance did not stop\n");
      return kFailed;
    }
    printf("vexo-syslogctl: stop: stopped\n");
    return kOk;
  }
  return usage();
}
