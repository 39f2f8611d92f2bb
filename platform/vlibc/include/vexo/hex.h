// Hexadecimal digits, for the escapes of the platform's texts (key=value values, URLs).
#pragma once

namespace vexo {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case), or -1.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vexo
