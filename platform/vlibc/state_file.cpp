// The services' key=value state files (vexo/state_file.h).
#include "vexo/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vexo/files.h"
#include "vexo/key_value_text.h"
#include "vexo/unique_fd.h"

namespace vexo {

using Fd = UniqueFd;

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
  RemoveOnExit temporary;
  // One temporary per writing thread: two requests of one process (two "test"s writing the
  // last outcome) must not write into the same file.
  temporary.path = path + ".tmp." + std::to_string(getpid()) + "." +
                   std::to_string(static_cast<long>(syscall(SYS_gettid)));
  Fd file(open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return false;
  if (!writeAll(file.get(), text)) return false;
  // release() gives the descriptor up, so that it is not closed twice. A failed close may report a
  // lost write, hence no rename after it.
  if (close(file.release()) != 0 || rename(temporary.path.c_str(), path.c_str()) != 0) {
    return false;
  }
  temporary.keep = true;
  return true;
}

// A missing key reads as 0, like text without a leading number; "12x" reads as 12.
long long numberOf(const KeyValues& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? 0 : strtoll(found->second.c_str(), nullptr, 10);
}

}  // namespace vexo
