// Text helpers of the utility library.
#include <string.h>

#include "vlibc_internal.h"

namespace {

// White space of the C locale, whatever locale the host runs in.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int VLIBCStrTrimSpace(const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) {
    VLIBC_ERR_SET(VLIBC_ERR_INVALID_ARG);
    return -1;
  }
  const char* begin = src;
  while (isSpace(*begin)) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && isSpace(end[-1])) --end;
  size_t len = static_cast<size_t>(end - begin);
  memmove(dst, begin, len);  // the buffers may be one and the same
  dst[len] = '\0';
  return static_cast<int>(len);
}
