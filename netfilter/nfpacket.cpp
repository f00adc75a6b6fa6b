#include "netfilter/nfpacket.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <cstring>
#include <utility>

#include "netfilter/verdict_batch.h"

namespace netfilter {
namespace {

static_assert(std::to_underlying(Verdict::drop) == NF_DROP);
static_assert(std::to_underlying(Verdict::accept) == NF_ACCEPT);

// The payload attribute's length field is 16 bits and counts its 4-byte header.
constexpr std::size_t kMaxReplacementBytes = 0xffff - 4;

// nfq_set_verdict sends the replacement padded to a multiple of 4 bytes, so it
// reads up to 3 bytes past the end of what it is given (the kernel uses only
// the unpadded length). Such a length therefore goes out from a padded copy;
// kept out of line so that the common path has no 64 KiB frame.
[[gnu::noinline]] int set_verdict_padded(nfq_q_handle* qh, std::uint32_t id, Verdict v,
                                         std::span<const std::uint8_t> packet) noexcept {
  std::uint8_t padded[kMaxReplacementBytes + 4];
  std::memcpy(padded, packet.data(), packet.size());
  std::memset(padded + packet.size(), 0, 3);
  return nfq_set_verdict(qh, id, std::to_underlying(v), static_cast<std::uint32_t>(packet.size()),
                         padded);
}

}  // namespace

bool send_verdict(nfq_q_handle* qh, std::uint32_t id, Verdict v,
                  std::span<const std::uint8_t> packet) noexcept {
  if (packet.empty()) return nfq_set_verdict(qh, id, std::to_underlying(v), 0, nullptr) >= 0;
  if (packet.size() % 4 != 0) return set_verdict_padded(qh, id, v, packet) >= 0;
  return nfq_set_verdict(qh, id, std::to_underlying(v), static_cast<std::uint32_t>(packet.size()),
                         packet.data()) >= 0;
}

bool send_verdict_up_to(nfq_q_handle* qh, std::uint32_t last_id, Verdict v) noexcept {
  return nfq_set_verdict_batch(qh, last_id, std::to_underlying(v)) >= 0;
}

void NFPacket::set_verdict(Verdict v) const noexcept {
  if (verdicts == nullptr) {
    (void)send_verdict(qh, id, v, {});
  } else if (v == Verdict::accept) {
    verdicts->accept(id);
  } else {
    verdicts->give(id, v);
  }
}

void NFPacket::set_verdict_with_packet(Verdict v,
                                       std::span<const std::uint8_t> packet) const noexcept {
  // Never longer than the copy it replaces; if it were, it could not be
  // carried, and the original must not pass in its place.
  if (packet.size() > kMaxReplacementBytes) {
    set_verdict(Verdict::drop);
    return;
  }
  if (verdicts == nullptr) {
    (void)send_verdict(qh, id, v, packet);
  } else {
    verdicts->give(id, v, packet);
  }
}

}  // namespace netfilter
