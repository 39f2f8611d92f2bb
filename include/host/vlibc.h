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
// Writes `src` without leading and trailing white space (C locale) to `dst` (they may be the
// same buffer, `dst` must hold strlen(src) + 1 bytes). The result's length; negative: failure.
int VLIBCStrTrimSpace(const char* src, char* dst);
// Creates `path` and its missing parents; an existing directory is success and is left as it
// is. Each directory made here gets exactly `mode` (the umask does not narrow it) and, unless
// `uid`/`gid` are -1 (keep the creator's), that owner. `flags` (no options) and `reserved`
// must be 0, other values are refused. Negative: failure (a non-directory in the way too).
int VEXOFSMkdirP(const char* path, int flags, int reserved, uid_t uid, gid_t gid, mode_t mode);

// Programs, run with argument vectors and never through a shell.

// The VLIBCExecl option set 0xBB, the only one there is (other values are refused): the
// program's standard input, output and error on /dev/null, no other descriptor inherited,
// and the call waits for it; a non-zero exit or death by a signal is failure.
#define VLIBC_EXEC_STANDARD 0xBB
// Runs `path` with the NULL-terminated arguments that follow and waits for it.
// Negative: the program could not run, failed, or died from a signal (last error set).
int VLIBCExecl(const char* path, int options, ...);
// Starts `path` with the NULL-terminated arguments that follow; a stream on its
// standard output ("r") or input ("w"), to be closed with pclose (which gives the
// program's status). NULL: not started, `path` not executable, or a bad mode. It starts
// through popen (so that pclose accepts the stream): unlike VLIBCExecl's, the program
// inherits the caller's descriptors that are not close-on-exec.
FILE* VLIBCPopen(const char* path, const char* mode, ...);
// Runs `path` with up to four arguments (the first NULL ends them) as VLIBCExecl with
// VLIBC_EXEC_STANDARD does. 0: success; otherwise the last error tells why.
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
  int family;        // AF_INET or AF_INET6
  char address[48];  // the address as text, NUL-terminated
} VEXONetLookupEntry;

// Resolves `name` with the system resolver into at most `count` entries of `area`.
// Returns how many were found; 0 or negative: none, or the lookup failed or timed out.
// `options` is 0.
int VEXONetLookupIP(const char* name, void* area, int count, int options);

#ifdef __cplusplus
}
#endif
