// The services' small state files: one key=value pair a line, written whole.
#pragma once

#include <map>
#include <string>

namespace vexo {

// A key=value file: one pair a line, each value escaped as vexo/key_value_text.h says.
using KeyValues = std::map<std::string, std::string>;
KeyValues readKeyValues(const std::string& path);
// Written whole by writeFileAtomic (mode 0644, no fsync).
bool writeKeyValues(const std::string& path, const KeyValues& values);
// The value of `key` as a number; 0 when it is absent or no number.
long long numberOf(const KeyValues& values, const std::string& key);

}  // namespace vexo
