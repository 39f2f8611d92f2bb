// The supervisor's command line: one table of its options, from which the service writes it
// and the supervisor reads it back.
#include <stdlib.h>

#include <string>
#include <vector>

#include "service.h"
#include "service_internal.h"

namespace vexosyslog {

namespace {

// One option: a path (text) or a time in milliseconds (number) of the configuration.
struct SupervisorOption {
  const char* name;
  std::string ServiceConfig::*text;
  int ServiceConfig::*number;
};

const SupervisorOption kSupervisorOptions[] = {
    {"--rsyslogd", &ServiceConfig::rsyslogd, nullptr},
    {"--conf", &ServiceConfig::confFile, nullptr},
    {kPidFileOption, &ServiceConfig::pidFile, nullptr},
    {"--state-dir", &ServiceConfig::stateDir, nullptr},
    {"--socket", &ServiceConfig::inputSocket, nullptr},
    // The queues' files, which it cuts back to their bookkeeping when an instance ended.
    {"--work-dir", &ServiceConfig::workDir, nullptr},
    // The files the configuration reads at start, part of its identity (run_record.h).
    {"--ca-file", &ServiceConfig::caFile, nullptr},
    {"--client-cert", &ServiceConfig::clientCert, nullptr},
    {"--client-key", &ServiceConfig::clientKey, nullptr},
    {"--tls-dir", &ServiceConfig::tlsDir, nullptr},
    {"--drain-ms", nullptr, &ServiceConfig::drainWaitMs},
    {"--stop-ms", nullptr, &ServiceConfig::stopWaitMs},
    {"--restart-ms", nullptr, &ServiceConfig::restartDelayMs},
    {"--restart-max-ms", nullptr, &ServiceConfig::restartDelayMaxMs},
    {"--stable-ms", nullptr, &ServiceConfig::stableMs},
};

// A time of 0 to 3600000 ms; anything else keeps `fallback`.
int number(const char* text, int fallback) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 && value <= 3600000 ? static_cast<int>(value)
                                                                       : fallback;
}

}  // namespace

std::vector<std::string> supervisorCommandLine(const ServiceConfig& config) {
  std::vector<std::string> args = {config.supervisor};
  for (const SupervisorOption& option : kSupervisorOptions) {
    args.push_back(option.name);
    args.push_back(option.text != nullptr ? config.*option.text
                                          : std::to_string(config.*option.number));
  }
  return args;
}

bool readSupervisorCommandLine(int argc, char** argv, ServiceConfig* config, std::string* unknown) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    const SupervisorOption* found = nullptr;
    for (const SupervisorOption& option : kSupervisorOptions) {
      if (name == option.name) found = &option;
    }
    if (found == nullptr) {
      *unknown = name;
      return false;
    }
    if (found->text != nullptr) {
      config->*found->text = value;
    } else {
      config->*found->number = number(value, config->*found->number);
    }
  }
  return true;
}

}  // namespace vexosyslog
