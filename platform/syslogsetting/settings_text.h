// The settings file's text as the store reads and writes it (docs/settings-file.md); the
// fuzz targets drive the parser through it too.
#pragma once

#include <stddef.h>

#include <string>

#include "setting_impl.h"

namespace vexosyslog {

// Parses a whole settings file into `settings` (a fresh object's data). False: malformed,
// with the line number in `*badLine`.
bool parseSettingsText(const std::string& text, VexoSyslogSetting::Impl* settings, size_t* badLine);
// The file that saving `settings` writes.
std::string renderSettingsText(const VexoSyslogSetting::Impl& settings);

}  // namespace vexosyslog
