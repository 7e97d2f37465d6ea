// The fuzz targets' own checks: a broken promise prints the condition and aborts,
// which libFuzzer reports as a finding like any sanitizer error.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond)                                                                          \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      std::fprintf(stderr, "%s:%d: fuzz target check failed: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)
