#include "backend/nfqueue/handler.h"

#include <chrono>
#include <optional>

#include "common/log.h"

#include "backend/nfqueue/stream_judge.h"
#include "backend/nfqueue/stream_mode.h"
#include "backend/nfqueue/tcp_rebuild.h"
#include "backend/nfqueue/urgent.h"

namespace nfqueue {

Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input) {
  const packet::Layer* transport = p.transport_layer();
  if (transport == nullptr) {
    // Nothing to judge: pass what is well formed (ICMP, fragments, ESP, ...),
    // drop what is broken below the transport header.
    return p.decode_end() == packet::DecodeEnd::malformed ? Decision::drop : Decision::accept;
  }
  const packet::bytes_view payload = p.transport_payload();
  if (payload.empty() || table == nullptr || table->check(payload, is_input)) {
    return Decision::accept;
  }
  return p.transport_kind() == packet::TransportKind::tcp ? Decision::rebuild : Decision::drop;
}

namespace {

// Says, at most once per second, that packets longer than the copy range are
// being dropped. One per handler, so per queue.
class TruncationNotice {
 public:
  void dropped(const netfilter::NFPacket& p) {
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::seconds(1)) return;
    said_ = true;
    last_ = now;
    common::logf(
        "[handle_packets] Dropped a packet of %u bytes of which the queue copied only %zu: "
        "keep offload packets within 64 KiB on the filtered devices "
        "(ip link set DEV gso_max_size 65536 gro_max_size 65536)",
        p.truncated_from, p.Packet.bytes().size());
  }

 private:
  bool said_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

void handle_packets(common::Chan<netfilter::NFPacket>& packets, TableChan& filter_table_channel,
                    bool is_input, netfilter::HandlerCounts& counts) {
  prepare_thread_match_data();
  TruncationNotice truncation;
  // Made once, before the first packet: judging allocates nothing after.
  const std::unique_ptr<stream_judge> streams =
      stream_mode() ? std::make_unique<stream_judge>() : nullptr;
  const regex_filters* filter_table = nullptr;
  std::optional<netfilter::NFPacket> packet;
  std::optional<const regex_filters*> table;
  for (;;) {
    const int ready = common::select(packets, packet, filter_table_channel, table);
    if (ready == 1) {
      if (!table) return;  // the main thread is gone
      filter_table = *table;
      continue;
    }
    if (!packet) return;  // queue closed
    netfilter::NFPacket& p = *packet;
    counts.judged.add();
    const Decision decision =
        streams ? streams->judge(p.Packet, filter_table, is_input,
                                 std::chrono::steady_clock::now().time_since_epoch().count())
                : judge(p.Packet, filter_table, is_input);
    switch (decision) {
      case Decision::accept:
        // Judged on the copied prefix only: what the copy did not hold was
        // never seen, so such a packet may not pass.
        if (p.truncated_from != 0) {
          truncation.dropped(p);
          counts.dropped_other.add();
          p.SetVerdict(netfilter::NF_DROP);
          break;
        }
        counts.accepted.add();
        accept_packet(p);
        break;
      case Decision::drop:
        // With a transport layer, only a rule drops a packet.
        if (p.Packet.transport_layer() != nullptr) {
          counts.blocked.add();
        } else {
          counts.dropped_other.add();
        }
        p.SetVerdict(netfilter::NF_DROP);
        break;
      case Decision::drop_unjoined:
        counts.dropped_other.add();
        p.SetVerdict(netfilter::NF_DROP);
        break;
      case Decision::rebuild:
        counts.blocked.add();
        if (rebuild_blocked_tcp(p)) counts.rebuilt.add();
        break;
    }
    // The packet's bytes are released here, before the next wait.
    packet.reset();
  }
}

}  // namespace nfqueue
