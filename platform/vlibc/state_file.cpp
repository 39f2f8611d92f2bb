// The services' key=value state files (vexo/state_file.h).
#include "vexo/state_file.h"

#include <stdlib.h>

#include "vexo/files.h"
#include "vexo/key_value_text.h"

namespace vexo {

// Loads a map from text lines and stores a map back by replacing the whole file, with values going
// through unescapeValue and escapeValue. Reading skips lines without an equals sign and lets the
// last of duplicate keys win. Writing fills a temporary first and renames it over the target, so a
// reader meets the old content or the new, not a mixture.
KeyValues readKeyValues(const std::string& path) {
  KeyValues values;
  std::string text = readSmallFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value;
    // Only the first equals sign splits, so "a=b=c" gives "a" the value "b=c". Text that does not
    // unescape is kept raw.
    if (!unescapeValue(line.substr(equals + 1), &value)) value = line.substr(equals + 1);
    values[line.substr(0, equals)] = value;
  }
  return values;
}

bool writeKeyValues(const std::string& path, const KeyValues& values) {
  std::string text;
  for (const auto& entry : values) {
    text += entry.first + "=" + escapeValue(entry.second) + "\n";
  }
  // Often rewritten and remade by the running services: no fsync, a crash loses at most the
  // latest figures. Each writing thread has a temporary of its own.
  return static_cast<bool>(writeFileAtomic(path, text, 0644, 0));
}

// A missing key reads as 0, like text without a leading number; "12x" reads as 12.
long long numberOf(const KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? 0 : strtoll(found->second.c_str(), nullptr, 10);
}

}  // namespace vexo
