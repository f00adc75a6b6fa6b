// stream_judge.h
// The handler's judgement in stream mode: each packet is judged alone as in
// per-packet mode, and a TCP segment that passes is then judged joined with
// its flow (stream_table.h) against the blacklist of the handler's direction.
// One per handler thread, which alone touches it.
#pragma once

#include <cstdint>

#include "backend/nfqueue/filter_table.h"
#include "backend/nfqueue/handler.h"
#include "backend/nfqueue/stream_table.h"
#include "packet/packet_view.h"

namespace nfqueue {

// The flow key, sequence number, flags and payload of a packet's TCP layer,
// or false when it has none that is whole (a header shorter than 20 bytes).
bool tcp_segment_of(packet::PacketView& p, tcp_segment& out) noexcept;

class stream_judge {
 public:
  explicit stream_judge(std::size_t flows = kStreamFlows) : flows_(flows) {}

  // As judge(), and for a TCP segment that passes alone, its flow decides.
  Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input,
                 std::int64_t now_ns);

  const stream_table& flows() const noexcept { return flows_; }

 private:
  stream_table flows_;
};

}  // namespace nfqueue
