// Shared pieces of the fuzz targets: how a target reports a broken property, and reading
// the settings fields for comparisons.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace vexofuzz {

// A property every input must keep; when it breaks, the input is a finding: libFuzzer
// saves it as a crash file (abort), with `what` above the stack.
inline void require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "fuzz property broken: %s\n", what);
  abort();
}

inline void require(bool holds, const std::string& what) { require(holds, what.c_str()); }

}  // namespace vexofuzz
