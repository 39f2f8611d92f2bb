// Shared inside the utility library: error codes and how a function records one.
#pragma once

#include "host/vlibc.h"

// Error codes, as VLIBCErrGet returns them.
enum VlibcError {
  VLIBC_OK = 0x0000,
  VLIBC_ERR_INVALID_ARG = 0x0001,   // a null or unusable argument
  VLIBC_ERR_SYSTEM = 0x0002,        // a system call failed (errno kept)
  VLIBC_ERR_SPAWN = 0x0003,         // the program could not be started
  VLIBC_ERR_EXIT = 0x0004,          // the program exited non-zero
  VLIBC_ERR_SIGNAL = 0x0005,        // the program died from a signal
  VLIBC_ERR_NOT_FOUND = 0x0006,     // a name did not resolve
  VLIBC_ERR_TIMEOUT = 0x0007,       // an operation ran out of time
  VLIBC_ERR_NAME_SERVER = 0x0008,   // the name server did not answer (EAI_AGAIN)
  VLIBC_ERR_NAME_REFUSED = 0x0009,  // the name server refused the query (EAI_FAIL)
};

// Records the calling thread's last error; `file` must outlive the thread (a string literal).
void vlibcErrSet(int code, const char* file, int line);
#define VLIBC_ERR_SET(code) vlibcErrSet((code), __FILE_NAME__, __LINE__)
