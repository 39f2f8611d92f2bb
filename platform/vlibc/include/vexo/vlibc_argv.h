// The utility library's program functions in argument-vector form, for platform code
// (and test doubles) that hold their arguments in an array rather than a list.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// As VLIBCExecl, with the program's arguments in `args` (NULL-terminated, argv[0] excluded).
int VLIBCExecv(const char* path, int options, const char* const* args);
// As VLIBCPopen, with the program's arguments in `args` (NULL-terminated, argv[0] excluded).
FILE* VLIBCPopenv(const char* path, const char* mode, const char* const* args);

#ifdef __cplusplus
}
#endif
