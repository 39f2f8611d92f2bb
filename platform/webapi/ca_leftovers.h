// What a CA upload that did not end leaves beside the client CA: the module copies an upload
// to "ca.crt.tmp.XXXXXX" (and links "ca.crt.tmp.XXXXXX.0") in the client CA directory and
// renames both into place, so a process killed in between leaves them there. Every process
// that runs the module (the serving host, a `call`) marks itself a writer for as long as it
// lives, and the host removes the temporaries of writers that are gone.
#pragma once

#include <stddef.h>

#include <string>

namespace VEXO {

// A temporary this old is a dead writer's even while other writers live: an upload's copy,
// link and renames take milliseconds.
constexpr long kCaTemporaryBoundSeconds = 600;

// Marks this process as a writer of the temporaries of the client CA in `caDir` until it
// ends (a POSIX read lock on the writers' lock file `caDir`.writers beside it, which the
// kernel drops when the process dies, SIGKILL included), and makes `caDir` the directory
// that RemoveDeadCaTemporaries looks in. False, logged, when the lock cannot be had.
bool JoinCaWriters(const std::string& caDir);

// Removes the CA temporaries ("ca.crt.tmp.*") whose writers are gone: all of them when no
// other process is a writer and `ownBusy` is false (no upload of this process runs),
// otherwise those older than kCaTemporaryBoundSeconds. Returns how many it removed (each
// logged in a line).
size_t RemoveDeadCaTemporaries(bool ownBusy);

}  // namespace VEXO
