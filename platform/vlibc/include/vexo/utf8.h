// The platform's one UTF-8 validator, for texts that carry their length (a JSON string may
// hold a NUL); VLIBCUnicodeIsUTF8 is the same check on a NUL-terminated text.
#pragma once

#include <stddef.h>

namespace vexo {

// The length of the longest well-formed UTF-8 prefix of `text`: `size` when all of it is
// UTF-8, otherwise the offset of the first byte that starts no well-formed sequence
// (overlong forms, surrogates, values past U+10FFFF and a sequence cut short are not).
size_t Utf8ValidPrefix(const char* text, size_t size);

// True when all of `text` is well-formed UTF-8.
inline bool IsUtf8(const char* text, size_t size) { return Utf8ValidPrefix(text, size) == size; }

}  // namespace vexo
