// Fuzz target: the settings file parser. Any text is either refused or parsed; what it
// parses to is saved as a file that parses back to the same settings and is saved again
// byte for byte.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_support.h"
#include "settings_text.h"

namespace {

bool sameSettings(const VexoSyslogSetting::Impl& a, const VexoSyslogSetting::Impl& b) {
  return a.service == b.service && a.server == b.server && a.port == b.port &&
         a.transMode == b.transMode && a.ssl == b.ssl && a.format == b.format &&
         a.severity == b.severity && a.facilities == b.facilities && a.unknown == b.unknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VexoSyslogSetting::Impl parsed;
  size_t badLine = 0;
  if (!vexosyslog::parseSettingsText(text, &parsed, &badLine)) {
    vexofuzz::require(badLine >= 1, "a refused file names the line at fault");
    return 0;
  }
  const std::string saved = vexosyslog::renderSettingsText(parsed);
  VexoSyslogSetting::Impl reloaded;
  vexofuzz::require(vexosyslog::parseSettingsText(saved, &reloaded, &badLine),
                    "a saved file loads again (line " + std::to_string(badLine) + ")");
  vexofuzz::require(sameSettings(parsed, reloaded), "a saved file loads as the settings saved");
  vexofuzz::require(vexosyslog::renderSettingsText(reloaded) == saved,
                    "saving what was loaded writes the same file");
  return 0;
}
