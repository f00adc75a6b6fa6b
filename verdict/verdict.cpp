#include "verdict/verdict.h"

#include <array>
#include <expected>

#include "packet/tcp.h"
#include "verdict/tcp_rebuild.h"
#include "verdict/urgent.h"

namespace verdict {

namespace {

using netfilter::Verdict;

// The packet given back is never longer than the received one, which the
// copy range bounds.
packet::MutableBytes write_back_buffer() noexcept {
  thread_local std::array<std::uint8_t, 65536> out;
  return out;
}

// Accepts the packet with `bytes` in its place (true), or drops it when they
// could not be written (false).
bool accept_with(netfilter::NFPacket& p,
                 const std::expected<packet::BytesView, packet::SerializeError>& bytes) noexcept {
  if (bytes) {
    p.set_verdict_with_packet(Verdict::accept, *bytes);
    return true;
  }
  p.set_verdict(Verdict::drop);
  return false;
}

// Unchanged unless it carried urgent data; only a plain accept may join its
// queue's batch.
void accept_clearing_urgent(netfilter::NFPacket& p) noexcept {
  if (clear_urgent(p.view, p.checksum_not_ready)) {
    p.set_verdict_with_packet(Verdict::accept, p.view.bytes());
  } else {
    p.set_verdict(Verdict::accept);
  }
}

// A SYN stream mode rewrote in place, written afresh with its urgent data
// cleared as on every segment that passes (the checksums are computed anew).
void accept_rewritten(netfilter::NFPacket& p) noexcept {
  strip_urgent(p.view.tcp_header());
  (void)accept_with(p, p.view.serialize(write_back_buffer()));
}

}  // namespace

void give_verdict(const Judgement& j, netfilter::NFPacket& p, Enforcement mode,
                  netfilter::QueueCounters& counts) noexcept {
  const netfilter::CauseRow& row = netfilter::cause_row(j.cause);
  (row.count != nullptr ? counts.*row.count : counts.stream(j.why)).add();
  if (row.also != nullptr) (counts.*row.also).add();
  if (mode == Enforcement::monitor) [[unlikely]] {
    // The kernel keeps the packet's own bytes, whatever the judgement
    // changed in the copy.
    p.set_verdict(Verdict::accept);
    return;
  }
  switch (j.decision) {
    case Decision::accept:
      accept_clearing_urgent(p);
      return;
    case Decision::rewrite:
      accept_rewritten(p);
      return;
    case Decision::rebuild:
      if (accept_with(p, rebuild_blocked_tcp_bytes(p.view, write_back_buffer()))) {
        counts.rebuilt.add();
      }
      return;
    case Decision::drop:
    case Decision::drop_stream:
      p.set_verdict(Verdict::drop);
      return;
  }
}

}  // namespace verdict
