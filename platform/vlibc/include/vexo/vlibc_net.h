// Name lookup settings of the utility library for platform code and tests.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// How long VEXONetLookupIP waits for the system resolver, in milliseconds.
#define VEXONET_LOOKUP_TIMEOUT_MS_DEFAULT 5000

// Sets the bound of every later lookup of the process (values below 1 restore the default);
// returns the previous one. For tests, which need not wait five seconds for a silent resolver.
int VEXONetLookupTimeoutSet(int milliseconds);

#ifdef __cplusplus
}
#endif
