// The device's utility library: files, text, programs, errors and name lookup.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Files and text.

// Non-zero when something exists at `path` (a dangling link counts as nothing).
int VLIBCFileExist(const char* path);
// Non-zero when the NUL-terminated `text` is valid UTF-8.
int VLIBCUnicodeIsUTF8(const char* text);
// Removes a leading UTF-8 byte-order mark from the file, in place. 0 success (mark or not).
int VLIBCFileUTF8BomStrip(const char* path);
// Writes `src` without leading and trailing white space to `dst` (they may be the same
// buffer, `dst` must hold strlen(src) + 1 bytes). Negative: failure.
int VLIBCStrTrimSpace(const char* src, char* dst);
// Creates `path` and its missing parents with permission bits `mode`; an existing
// directory is success. `flags` and `reserved` are 0; `uid`/`gid` of -1 keep the owner.
// Negative: failure.
int VEXOFSMkdirP(const char* path, int flags, int reserved, uid_t uid, gid_t gid, mode_t mode);

// Programs, run with argument vectors and never through a shell.

// VLIBCExecl option: wait for the program and take a non-zero exit as failure, with the
// standard streams on /dev/null. 0xBB is the device's standard option set.
#define VLIBC_EXEC_STANDARD 0xBB
// Runs `path` with the NULL-terminated arguments that follow and waits for it.
// Negative: the program could not run, failed, or died from a signal.
int VLIBCExecl(const char* path, int options, ...);
// Starts `path` with the NULL-terminated arguments that follow; a stream on its
// standard output ("r") or input ("w"), to be closed with pclose. NULL: not started.
FILE* VLIBCPopen(const char* path, const char* mode, ...);
// Runs `path` with up to four arguments (NULL ends them) and waits. 0: success.
int VLIBCExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);

// The last error of the calling thread: its code, and the source file and line that set it.
int VLIBCErrGet(void);
const char* VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);

// Name lookup.

// One entry of a VEXONetLookupIP result area: 52 bytes.
#define VEXONET_LOOKUP_ENTRY_SIZE 52
typedef struct VEXONetLookupEntry {
  int family;            // AF_INET or AF_INET6
  char address[48];      // the address as text, NUL-terminated
} VEXONetLookupEntry;

// Resolves `name` with the system resolver into at most `count` entries of `area`.
// Returns how many were found; 0 or negative: none, or the lookup failed or timed out.
// `options` is 0.
int VEXONetLookupIP(const char* name, void* area, int count, int options);

#ifdef __cplusplus
}
#endif
