// Heap sampling for the profiler's heap profile. tcmalloc decides whether it samples the heap
// once, as it starts (before main), from TCMALLOC_SAMPLE_PARAMETER: without it every heap
// profile is empty. So the entry, first thing, sets that variable when the environment does not
// and starts this program afresh in the same process (exec), with the same arguments.
#pragma once

namespace qv::main {

// kHeapSampleBytes is the mean number of allocated bytes between two samples (512 KiB, the
// figure gperftools suggests): the cost is a stack walk per half mebibyte allocated.
inline constexpr const char* kHeapSampleBytes = "524288";

// EnsureHeapSampling returns when TCMALLOC_SAMPLE_PARAMETER is set (to anything: "0" turns
// sampling off). Otherwise it sets it to kHeapSampleBytes and executes /proc/self/exe with
// `argv`; should that fail, it returns and the program runs without heap samples. Call before
// any thread starts.
void EnsureHeapSampling(char** argv);

}  // namespace qv::main
