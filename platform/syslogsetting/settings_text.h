// The settings file's text as the store reads and writes it (docs/settings-file.md); the
// fuzz targets drive the parser through it too.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "setting_impl.h"

namespace vexosyslog {

// One key=value line of the settings file or of a file written in its way (the
// destinations file): `raw` the value as written, `value` unescaped.
struct SettingsLine {
  std::string key;
  std::string raw;
  std::string value;
};
// Reads the key=value lines of `text` in order and hands each to `take`, skipping empty
// lines and "#" comments. False at the first line that is malformed (a NUL byte, no "=", a
// key empty or of other bytes than a-z, 0-9 and "_", a value that does not unescape) or that
// `take` refuses, with its number in `*badLine`; true with the last line's number there.
bool readSettingsLines(const std::string& text,
                       const std::function<bool(const SettingsLine&)>& take, size_t* badLine);

// Parses a whole settings file into `settings` (a fresh object's data). False: malformed,
// with the line number in `*badLine`.
bool parseSettingsText(const std::string& text, VexoSyslogSetting::Impl* settings, size_t* badLine);
// The file that saving `settings` writes.
std::string renderSettingsText(const VexoSyslogSetting::Impl& settings);

}  // namespace vexosyslog
