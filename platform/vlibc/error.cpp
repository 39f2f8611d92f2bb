// The utility library's last error, kept per thread.
#include "vlibc_internal.h"

namespace {
// Holds the code, file and line of each thread's latest error, so threads do not overwrite one
// another's.
thread_local int tErrCode = 0;
thread_local const char* tErrFile = "";
thread_local int tErrLine = 0;
}  // namespace

void vlibcErrSet(int code, const char* file, int line) {
  tErrCode = code;
  // Only the pointer is kept, so the string must outlive its use.
  tErrFile = file;
  tErrLine = line;
}

extern "C" int VLIBCErrGet(void) { return tErrCode; }
extern "C" const char* VLIBCErrorGetFile(void) { return tErrFile; }
extern "C" int VLIBCErrorGetLine(void) { return tErrLine; }
