// Time for bounded waits: the monotonic clock in milliseconds and a pause that outlasts
// signals.
#pragma once

namespace vexo {

// Milliseconds of CLOCK_MONOTONIC: for deadlines, never for dates.
long long monotonicMs();
// Sleeps `ms` milliseconds, resuming after a signal.
void pauseMs(int ms);

}  // namespace vexo
