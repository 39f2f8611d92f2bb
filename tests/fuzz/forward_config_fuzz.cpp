// Fuzz target: the forwarding instance's rsyslog configuration. Any settings (a settings
// file as the store reads it, then, after a line "%%", a destinations file) are either
// refused by the renderer with a reason, or rendered to forwarding actions to the enabled
// destinations' servers only, which rsyslog's own checker (rsyslogd -N1) accepts.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "child.h"
#include "destinations.h"
#include "fuzz_support.h"
#include "scratch_dir.h"
#include "service.h"
#include "settings_text.h"
#include "vexo/log_sink.h"

namespace {

// The scratch files of this process's renderings: a work directory, an input socket
// path, and client certificate files that exist, so that every line can be rendered.
struct Scratch {
  vexotest::ScratchDir dir;
  vexosyslog::ServiceConfig config;
  // Texts the checker accepted already; a repeat is not checked again.
  std::unordered_set<std::string> accepted;

  Scratch() {
    vexolog::SetSocketPath((dir / "log").c_str());  // no socket there: records dropped
    mkdir((dir / "work").c_str(), 0700);
    config.workDir = dir / "work";
    config.inputSocket = dir / "input.sock";
    config.confFile = dir / "rsyslog-forward.conf";
    config.pidFile = dir / "rsyslogd.pid";
    config.caFile = dir / "ca.crt";
    config.clientCert = dir / "client.crt";
    config.clientKey = dir / "client.key";
    vexotest::WriteFile(config.caFile, "");
    vexotest::WriteFile(config.clientCert, "");
    vexotest::WriteFile(config.clientKey, "", 0600);
  }
};

Scratch& scratch() {
  static Scratch s;  // removed when the process exits
  return s;
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n%%\n");
  VexoSyslogSetting::Impl settings;
  std::vector<vexosyslog::Destination> further;
  size_t badLine = 0;
  if (!vexosyslog::parseSettingsText(input.substr(0, split), &settings, &badLine) ||
      (split != std::string::npos &&
       !vexosyslog::parseDestinationsText(input.substr(split + 4), &further, &badLine))) {
    return -1;  // not settings: kept out of the corpus
  }
  Scratch& s = scratch();
  std::vector<vexosyslog::Destination> all = {vexosyslog::firstDestination(settings)};
  vexosyslog::takeFirstWireOptions(&further, &all[0]);
  all.insert(all.end(), further.begin(), further.end());
  std::string text, reason;
  if (!vexosyslog::renderForwardConfig(all, s.config, &text, &reason)) {
    vexofuzz::require(!reason.empty(), "a refused rendering gives its reason");
    return 0;
  }
  // What the settings say adds no statement of its own: forwarding actions, every one to
  // the server of an enabled destination, and no other target.
  const size_t forwarding = count(text, "type=\"omfwd\"");
  size_t toServers = 0;
  std::unordered_set<std::string> servers;
  for (const vexosyslog::Destination& d : vexosyslog::renderedDestinations(all)) {
    if (d.enable && servers.insert(d.server).second) {
      toServers += count(text, "target=\"" + d.server + "\"");
    }
  }
  vexofuzz::require(
      forwarding >= 1 && count(text, "target=") == forwarding && toServers == forwarding,
      "forwarding actions to the destinations' servers only, whatever the "
      "settings:\n" +
          text);
  if (s.accepted.count(text) != 0) return 0;
  vexotest::WriteFile(s.config.confFile, text);
  std::string out, err;
  int code = vexotest::Run({"/usr/sbin/rsyslogd", "-N1", "-f", s.config.confFile}, s.dir.path(),
                           &out, &err, 30);
  vexofuzz::require(code == 0, "rsyslogd -N1 accepts every rendered configuration (exit " +
                                   std::to_string(code) + "):\n" + out + err + "\n" + text);
  if (s.accepted.size() < 100000) s.accepted.insert(text);
  return 0;
}
