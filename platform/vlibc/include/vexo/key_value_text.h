// The one key=value text of the platform's files (the settings file, the services' state
// files): a value is written escaped, so that none can end its line or start another.
#pragma once

#include <string>

namespace vexo {

// `text` with every byte below 0x20, DEL and the backslash escaped (\\, \n, \r, \t, \xHH);
// everything else (UTF-8 included) as it is.
std::string escapeValue(const std::string& text);
// The text that escapeValue wrote; false for a backslash that starts no escape.
bool unescapeValue(const std::string& text, std::string* out);

}  // namespace vexo
