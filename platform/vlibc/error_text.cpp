// errno and signal texts from the C library's thread-safe forms (GNU strerror_r, sigdescr_np).
#include "vexo/error_text.h"

#include <signal.h>
#include <string.h>

namespace vexo {

std::string errnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // GNU: the text, in `buffer` or static
}

std::string signalText(int signal) {
  if (const char* text = sigdescr_np(signal)) return text;
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "Real-time signal " + std::to_string(signal - SIGRTMIN);
  }
  return "Unknown signal " + std::to_string(signal);
}

}  // namespace vexo
