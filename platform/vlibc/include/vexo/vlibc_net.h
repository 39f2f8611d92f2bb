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
// The bound in force, in milliseconds.
int VEXONetLookupTimeoutGet(void);

// How many lookups that ran out of time may still wait for the resolver; beyond that a new
// lookup fails at once (last error VLIBC_ERR_TIMEOUT) instead of starting one more thread.
#define VEXONET_LOOKUP_ABANDONED_MAX 8

// 1 when the calling thread's last VEXONetLookupIP failed at once because
// VEXONET_LOOKUP_ABANDONED_MAX earlier lookups were still waiting for the resolver, else 0.
int VEXONetLookupWasShed(void);

#ifdef __cplusplus
}
#endif
