#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when an invariant does not hold: to the fuzzer a broken invariant is a finding
// like a crash, and the input that broke it is saved as one. Unlike assert, it also holds in
// builds with NDEBUG.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
