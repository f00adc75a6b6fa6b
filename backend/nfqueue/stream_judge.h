// stream_judge.h
// The handler's judgement in stream mode: each packet is judged alone as in
// per-packet mode, and a TCP segment that passes is then judged joined with
// its flow (stream_table.h) against the blacklist of the handler's direction.
// One per handler thread, which alone touches it.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/nfqueue/filter_table.h"
#include "backend/nfqueue/handler.h"
#include "backend/nfqueue/stream_table.h"
#include "packet/packet_view.h"

namespace nfqueue {

// The flow key, sequence number, flags and payload of a packet's TCP layer,
// or false when it has none that is whole (a header shorter than 20 bytes).
bool tcp_segment_of(packet::PacketView& p, tcp_segment& out) noexcept;

// Besides the flows it keeps, per flow and PCRE2 rule, where in the flow's
// stream a match could still begin (a partial match at the end of the last
// joined text), so that the next segment's search starts there rather than a
// whole window back. The notes are resized when a table with more rules
// arrives (between packets), never per packet.
class stream_judge {
 public:
  explicit stream_judge(std::size_t flows = kStreamFlows) : flows_(flows), noted_(flows) {}

  // As judge(), and for a TCP segment that passes alone, its flow decides.
  Decision judge(packet::PacketView& p, const regex_filters* table, bool is_input,
                 std::int64_t now_ns);

  const stream_table& flows() const noexcept { return flows_; }

 private:
  struct noted {
    std::uint64_t epoch = 0;  // the flow's epoch the notes were taken under
    std::uint64_t table = 0;  // table_serial_ then
  };

  void take_table(const regex_filters* table, std::size_t rules);

  stream_table flows_;
  const regex_filters* table_ = nullptr;
  std::uint64_t table_id_ = 0;  // table_->serial
  std::uint64_t table_serial_ = 0;
  std::size_t rules_ = 0;
  std::vector<noted> noted_;
  std::vector<std::uint64_t> notes_;  // flows x rules, positions in each flow's stream
  std::vector<std::size_t> scratch_;  // one segment's notes, as offsets into its joined text
};

}  // namespace nfqueue
