/*
 * Turns the text of a CPU list into the CPU for each queue pair. parse_cpu_list() checks the
 * syntax alone, pinned_cpus() then holds the result against the mask read by allowed_cpus(), and
 * cpu_of_queue() picks from what is left. The steps share no state: each takes the earlier result
 * as an argument.
 */
#include "worker/placement.h"

#include <sched.h>

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace worker {
namespace {

// One CPU number: decimal digits only. -1 when it is none.
int cpu_number(std::string_view text) {
  int n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes a leading minus, so "-0" would pass as 0 without the last test. Trailing text
  // and a number too large for an int also give -1.
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || text[0] == '-') {
    return -1;
  }
  return n;
}

}  // namespace

std::expected<CpuPinning, std::string> parse_cpu_list(std::string_view text) {
  CpuPinning pinning;
  if (text == "all") {
    pinning.all = true;
    return pinning;
  }
  if (text.empty()) return std::unexpected(std::string("the CPU list is empty"));
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    // Without a dash, substr takes the whole item, and first serves as last too. In "1-2-3" the
    // second part is "2-3", which is no number, so the item is refused; so is the empty item after
    // a trailing comma.
    const int first = cpu_number(item.substr(0, dash));
    const int last = dash == std::string_view::npos ? first : cpu_number(item.substr(dash + 1));
    if (first < 0 || last < 0) {
      return std::unexpected(common::quote(item) + " is not a CPU number or range");
    }
    if (last < first) {
      return std::unexpected("the range " + common::quote(item) + " counts downward");
    }
    // Below the largest mask the system's calls take.
    if (last >= CPU_SETSIZE) {
      return std::unexpected("CPU " + std::to_string(last) + " is above the highest CPU number (" +
                             std::to_string(CPU_SETSIZE - 1) + ")");
    }
    // Runs after the CPU_SETSIZE check, which bounds how much one range can add. Duplicates stay:
    // "2,2" gives CPU 2 two places in the round.
    for (int cpu = first; cpu <= last; ++cpu) pinning.cpus.push_back(cpu);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pinning;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed call gives an empty list, which pinned_cpus() then refuses for "all" and for any
  // named CPU.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::expected<std::vector<int>, std::string> pinned_cpus(const CpuPinning& pinning,
                                                         std::span<const int> allowed) {
  if (pinning.all) {
    if (allowed.empty()) return std::unexpected(std::string("the process may run on no CPU"));
    return std::vector<int>(allowed.begin(), allowed.end());
  }
  for (const int cpu : pinning.cpus) {
    if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
      return std::unexpected("CPU " + std::to_string(cpu) +
                             " is not one this process may run on (" + cpu_list_text(allowed) +
                             ")");
    }
  }
  return pinning.cpus;
}

int cpu_of_queue(std::span<const int> cpus, std::size_t index) noexcept {
  // With CPUs 0, 1 and 8, index 4 gives 4 % 3 = 1, so CPU 1. An empty list would divide by zero.
  return cpus[index % cpus.size()];
}

std::string cpu_list_text(std::span<const int> cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    // j runs to the end of the consecutive run that starts at i. For 4, 5, 9 the first pass stops
    // at j = 1 and writes "4-5", the next writes ",9".
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace worker
