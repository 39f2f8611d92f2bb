// Shared pieces of the fuzz targets: how a target reports a broken property, and reading
// the settings fields for comparisons.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vexofuzz {

// A property every input must keep; when it breaks, the input is a finding: libFuzzer
// saves it as a crash file (abort), with `what` above the stack.
inline void require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "fuzz property broken: %s\n", what);
  abort();
}

inline void require(bool holds, const std::string& what) { require(holds, what.c_str()); }

// Valid UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool validUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more = c >= 0xc2 && c <= 0xdf   ? 1
               : c >= 0xe0 && c <= 0xef ? 2
               : c >= 0xf0 && c <= 0xf4 ? 3
                                        : -1;
    if (more < 0 || end - p < more) return false;
    unsigned lowest = 0x80, highest = 0xbf;  // bounds of the byte after the first
    if (c == 0xe0) lowest = 0xa0;
    if (c == 0xed) highest = 0x9f;
    if (c == 0xf0) lowest = 0x90;
    if (c == 0xf4) highest = 0x8f;
    if (p[0] < lowest || p[0] > highest) return false;
    for (int i = 1; i < more; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += more;
  }
  return true;
}

}  // namespace vexofuzz
