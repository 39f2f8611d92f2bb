// The texts of errno values and signals, safe to take on any thread (the C library's
// strerror and strsignal may write them to one buffer that threads share).
#pragma once

#include <string>

namespace vexo {

// strerror's text of `error`: "No such file or directory", "Unknown error 999".
std::string errnoText(int error);
// strsignal's text of `signal`: "Killed", "Real-time signal 2", "Unknown signal 99".
std::string signalText(int signal);

}  // namespace vexo
