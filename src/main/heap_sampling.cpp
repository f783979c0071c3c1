// Re-executing the program once with tcmalloc's heap sampling turned on.
#include "main/heap_sampling.h"

#include <unistd.h>

#include <cstdlib>

#include "config/env.h"

namespace qv::main {

namespace {
constexpr const char* kSampleVariable = "TCMALLOC_SAMPLE_PARAMETER";
}  // namespace

void EnsureHeapSampling(char** argv) {
  if (config::LookupEnv(kSampleVariable)) return;
  if (::setenv(kSampleVariable, kHeapSampleBytes, /*overwrite=*/0) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: no exec (no /proc, for one). Run on without samples, and say so to the
  // profiler's readers by leaving the variable as tcmalloc saw it: unset.
  ::unsetenv(kSampleVariable);
}

}  // namespace qv::main
