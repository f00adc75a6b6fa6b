// bench_util.h
// Small pieces the micro-benchmarks share: a monotonic nanosecond clock, the
// batch timer that keeps per-batch setup out of the measured time, and
// percentiles of recorded samples. Single-threaded unless said otherwise.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `prepare` (untimed) and then `measure` (timed) once per benchmark
// iteration; the benchmark must use manual time. Reports ns per item, where a
// batch holds `items` items.
template <class Prepare, class Measure>
void run_batches(benchmark::State& state, std::size_t items, Prepare prepare, Measure measure) {
  std::int64_t total_ns = 0;
  std::int64_t batches = 0;
  for (auto _ : state) {
    prepare();
    const std::int64_t t0 = now_ns();
    measure();
    const std::int64_t t1 = now_ns();
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    total_ns += t1 - t0;
    ++batches;
  }
  state.counters["ns_per_item"] = static_cast<double>(total_ns) /
                                  static_cast<double>(batches * static_cast<std::int64_t>(items));
}

// The q-quantile (0 <= q <= 1) of `samples`, which it sorts.
inline double quantile(std::vector<std::int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return static_cast<double>(samples[std::min(i, samples.size() - 1)]);
}

}  // namespace bench
