// kernel_figures.h
// The kernel's own figures of the queues of this process's network namespace
// (/proc/net/netfilter/nfnetlink_queue): what waits now, and what it dropped
// before the worker could read it. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace netfilter {

struct KernelFigures {
  std::uint16_t number;
  std::uint64_t waiting;        // packets queued and still without a verdict
  std::uint64_t queue_dropped;  // dropped because the queue was full
  std::uint64_t user_dropped;   // dropped because the socket's receive buffer was full
};

// Every well-formed line of the file's text; lines that are not are skipped.
std::vector<KernelFigures> parse_kernel_figures(std::string_view text);

// The file read now; empty when it cannot be read (no queue bound, say).
std::vector<KernelFigures> read_kernel_figures();

std::optional<KernelFigures> find_queue(const std::vector<KernelFigures>& all,
                                        std::uint16_t number) noexcept;

}  // namespace netfilter
