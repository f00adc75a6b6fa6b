// placement.h
// Where queue threads run: the CPU list of --pin-cpus, the CPUs the process
// may use, and which CPU each queue pair's thread is pinned to. Pure but for
// allowed_cpus(); called on the main thread during start-up.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

struct CpuPinning {
  bool all = false;       // every CPU the process may run on, lowest first
  std::vector<int> cpus;  // otherwise these, in the order given
};

// "all", or CPU numbers and ranges joined by commas, as the kernel writes CPU
// lists ("0-3,8,10-11"); a range counts upward. Errors are the text after the
// option's quoted name.
std::expected<CpuPinning, std::string> parse_cpu_list(std::string_view text);

// The CPUs this process may run on (its affinity mask), lowest first.
std::vector<int> allowed_cpus();

// The CPUs the queues go to, in order, or why one of them cannot be used: a
// CPU outside `allowed` could never run its thread.
std::expected<std::vector<int>, std::string> pinned_cpus(const CpuPinning& pinning,
                                                         std::span<const int> allowed);

// The CPU of the queue pair at `index` (incoming queue i and outgoing queue
// N+i of the queue line, which one thread serves): the list is taken round,
// so with as many CPUs as pairs each pair's thread has a CPU of its own, and
// CPUs past the N-th are not used. `cpus` is not empty.
int cpu_of_queue(std::span<const int> cpus, std::size_t index) noexcept;

// "0-3,8": `cpus` (ascending) written as a CPU list.
std::string cpu_list_text(std::span<const int> cpus);

}  // namespace worker
