// Name lookup settings and the host-name rule of the utility library, for platform code and
// tests.
#pragma once

#include "host/vlibc.h"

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

// The first address that the calling thread's last VEXONetLookupIP found for `name`, when
// that lookup succeeded at most `maxAgeMs` ago: copied to `entry`, and 1. It is taken: the
// next call answers 0, as does any other case. So a caller that checked a name and then
// connects to it (the "test" request's server check, then the sender) looks it up once.
int VEXONetLookupTakeRecent(const char* name, int maxAgeMs, VEXONetLookupEntry* entry);

// 1 when `name` is a host name (RFC 1123): labels of letters, digits, '-' and '_', 1 to 63
// bytes each and 253 in all with an optional final dot, none starting or ending with '-',
// and a last label that is no number (all digits, or "0x" and hex digits), so that no form
// of an IPv4 address that a resolver would read as one passes for a name. Otherwise 0, and
// `reason` (when not null) is set to a fixed sentence that says why without quoting `name`.
// An IP literal is not a host name; VEXONetLookupIP takes either.
int VEXONetHostNameValid(const char* name, const char** reason);

#ifdef __cplusplus
}
#endif
