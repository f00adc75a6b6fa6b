/*
 * Collects the text of the kernel's queue table, splits it into lines and numbers, and looks up
 * one queue in the result; nothing is kept between calls.
 */
#include "netfilter/kernel_figures.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace netfilter {

std::vector<KernelFigures> parse_kernel_figures(std::string_view text) {
  // Per line: queue number, peer port id, waiting, copy mode, copy range,
  // queue_dropped, user_dropped, id sequence, 1.
  std::vector<KernelFigures> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still parsed, and the emptied text then ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::uint64_t field[7] = {};
    bool ok = true;
    for (std::uint64_t& f : field) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), f);
      // A blank or short line, or a number too big for 64 bits, ends here.
      if (ec != std::errc{}) {
        ok = false;
        break;
      }
      line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    if (!ok || field[0] > 0xffff) continue;
    // The line "3 812 5 2 65535 7 9 40 1" gives queue 3, waiting 5, queue_dropped 7, user_dropped
    // 9.
    out.push_back({static_cast<std::uint16_t>(field[0]), field[2], field[5], field[6]});
  }
  return out;
}

std::vector<KernelFigures> read_kernel_figures() {
  const int fd = ::open("/proc/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A line may straddle two reads, so parsing waits for the whole text.
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_kernel_figures(text);
}

std::optional<KernelFigures> find_queue(const std::vector<KernelFigures>& all,
                                        std::uint16_t number) noexcept {
  for (const KernelFigures& k : all) {
    if (k.number == number) return k;
  }
  return std::nullopt;
}

}  // namespace netfilter
