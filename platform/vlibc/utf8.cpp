// UTF-8 validation: ASCII is skipped eight bytes at a time, each other sequence is judged
// by its lead byte and the range its second byte must fall in.
#include "vexo/utf8.h"

#include <stdint.h>
#include <string.h>

namespace vexo {

size_t Utf8ValidPrefix(const char* text, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < size) {
    if (p[i] < 0x80) {
      // Runs of ASCII are the common case: a word with no high bit is eight characters.
      while (i + 8 <= size) {
        uint64_t word;
        memcpy(&word, p + i, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      while (i < size && p[i] < 0x80) ++i;
      continue;
    }
    // The sequence's length and the range of its second byte rule out overlong forms,
    // UTF-16 surrogates and code points above U+10FFFF.
    const unsigned char c = p[i];
    size_t len;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      return i;
    }
    if (size - i < len || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return size;
}

}  // namespace vexo
