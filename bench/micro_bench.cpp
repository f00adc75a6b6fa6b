// The micro-benchmarks' entry point: Google Benchmark's own flags, plus the
// check() cells, which are registered here because their rule sets are read
// from files.
#include <benchmark/benchmark.h>

#include "check_bench.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_check_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
