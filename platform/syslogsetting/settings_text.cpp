// The settings file's text (docs/settings-file.md): one key=value line a setting, every
// value escaped so that none can end its line or start another, unknown keys kept.
#include "settings_text.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "vexo/key_value_text.h"

namespace {

// Turns settings text into the data of a settings object and back. readSettingsLines splits,
// checks and unescapes the lines and hands each one to a callback. parse supplies a callback that
// fills the known fields and collects unknown keys, and render writes both out again. This header
// starts with "#", so the reader skips it as a comment.
constexpr char kHeader[] = "# vexosyslog client settings, format 1 (docs/settings-file.md)\n";
bool parseInt(const std::string& text, int* value) {
  // Eleven characters hold the longest int, "-2147483648", and keep strtoll far from overflowing a
  // long long.
  if (text.empty() || text.size() > 11) return false;
  // A lone "-" has no digits and is refused. The digit loop also refuses "+5" and " 5", which
  // strtoll by itself would accept.
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  long long parsed = strtoll(text.c_str(), nullptr, 10);
  // "2147483648" passes the length and digit checks and is refused here, before the cast could
  // change its value.
  if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

bool parseSwitch(const std::string& text, int* value) {
  if (text == "0" || text == "1") {
    *value = text == "1" ? 1 : 0;
    return true;
  }
  return false;
}

bool isKeyByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The known keys; each may appear once, except "facility", one line per list entry.
enum Seen { kEnable, kServer, kPort, kTransport, kTls, kFormat, kSeverity, kSeenCount };

// Parses the whole text into `settings` (a fresh object's data). False: malformed, with
// the line number in `*badLine`.
bool parse(const std::string& text, VexoSyslogSetting::Impl* settings, size_t* badLine) {
  bool seen[kSeenCount] = {};
  auto take = [&](const vexosyslog::SettingsLine& line) {
    const std::string& key = line.key;
    const std::string& value = line.value;
    // Marks a known key as seen and fails on its second appearance, so a repeated "port" makes the
    // file malformed instead of letting the last line win.
    auto once = [&](Seen which) {
      if (seen[which]) return false;
      seen[which] = true;
      return true;
    };
    if (key == "enable") {
      if (!once(kEnable) || !parseSwitch(value, &settings->service)) return false;
    } else if (key == "server") {
      if (!once(kServer)) return false;
      settings->server = value;
    } else if (key == "port") {
      if (!once(kPort) || !parseInt(value, &settings->port)) return false;
    } else if (key == "transport") {
      if (!once(kTransport) || (value != "udp" && value != "tcp")) return false;
      settings->transMode = value == "tcp" ? 0 : 1;
    } else if (key == "tls") {
      if (!once(kTls) || !parseSwitch(value, &settings->ssl)) return false;
    } else if (key == "format") {
      if (!once(kFormat) || (value != "bsd" && value != "ietf")) return false;
      settings->format = value == "ietf" ? 1 : 0;
    } else if (key == "severity") {
      if (!once(kSeverity)) return false;
      settings->severity = value;
    } else if (key == "facility") {
      // Each line adds an entry, so the list keeps the file's order and its duplicates.
      settings->facilities.push_back(value);
    } else {
      // Kept as written (still escaped), so that it is saved back byte for byte.
      settings->unknown.emplace_back(key, line.raw);
    }
    return true;
  };
  // A refused line leaves `settings` partly filled. SettingLoad therefore parses into a local
  // object and replaces its own data only on success.
  return vexosyslog::readSettingsLines(text, take, badLine);
}

std::string render(const VexoSyslogSetting::Impl& s) {
  std::string out = kHeader;
  out += "enable=" + std::string(s.service != 0 ? "1" : "0") + "\n";
  out += "server=" + vexo::escapeValue(s.server) + "\n";
  out += "port=" + std::to_string(s.port) + "\n";
  // Only 0 is written as "tcp" and, below, only 1 as "ietf". Other numbers fall back to "udp" and
  // "bsd", so parse accepts the word that is written.
  out += "transport=" + std::string(s.transMode == 0 ? "tcp" : "udp") + "\n";
  out += "tls=" + std::string(s.ssl != 0 ? "1" : "0") + "\n";
  out += "format=" + std::string(s.format == 1 ? "ietf" : "bsd") + "\n";
  out += "severity=" + vexo::escapeValue(s.severity) + "\n";
  for (const std::string& facility : s.facilities)
    out += "facility=" + vexo::escapeValue(facility) + "\n";
  // The value is still in its escaped form, and escaping it again could change it with each save.
  for (const auto& entry : s.unknown) out += entry.first + "=" + entry.second + "\n";
  return out;
}

}  // namespace

namespace vexosyslog {

bool readSettingsLines(const std::string& text,
                       const std::function<bool(const SettingsLine&)>& take, size_t* badLine) {
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read. `pos` then moves past the end of the text,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    *badLine = ++lineNumber;
    // Tested before comments are skipped, so a NUL byte inside a comment also makes the text
    // malformed.
    if (line.find('\0') != std::string::npos) return false;
    if (line.empty() || line[0] == '#') continue;
    // The first "=" separates key from value: "a=b=c" gives key "a" and raw value "b=c", and
    // "server=" gives an empty value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    SettingsLine parsed;
    parsed.key = line.substr(0, eq);
    parsed.raw = line.substr(eq + 1);
    for (char c : parsed.key) {
      if (!isKeyByte(c)) return false;
    }
    if (!vexo::unescapeValue(parsed.raw, &parsed.value) || !take(parsed)) return false;
  }
  return true;
}

bool parseSettingsText(const std::string& text, VexoSyslogSetting::Impl* settings,
                       size_t* badLine) {
  return parse(text, settings, badLine);
}

std::string renderSettingsText(const VexoSyslogSetting::Impl& settings) { return render(settings); }

}  // namespace vexosyslog
