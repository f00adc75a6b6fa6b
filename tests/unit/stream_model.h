// stream_model.h
// Test oracle for stream mode, kept apart from the code under test: what a
// Linux receiver hands its reader from a series of segments and the verdicts
// they got, and a literal rule judged the way the handler judges it (the
// payload alone, then across the segment's start). Single-threaded.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "packet/tcp.h"
#include "stream/stream_table.h"

namespace stream_test {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 flow from 198.18.0.1:src_port to 198.18.0.2:8080.
inline stream::FlowKey ipv4_flow(std::uint16_t src_port) {
  stream::FlowKey k;
  k.src = {198, 18, 0, 1};
  k.dst = {198, 18, 0, 2};
  k.src_port = src_port;
  k.dst_port = 8080;
  k.family = 4;
  return k;
}

inline bool contains(std::span<const std::uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Whether `needle` occurs in the joined text at a start the text allows and
// ends after its history.
inline bool literal_across(const stream::JoinedText& t, std::string_view needle) {
  const std::size_t m = needle.size();
  if (t.joined.size() < m) return false;
  for (std::size_t a = t.start_offset; a <= t.start_limit && a + m <= t.joined.size(); ++a) {
    if (a + m > t.history_bytes && std::equal(needle.begin(), needle.end(),
                                              t.joined.begin() + static_cast<std::ptrdiff_t>(a))) {
      return true;
    }
  }
  return false;
}

// One blacklist rule for `needle`, as the handler applies it in stream mode.
inline stream::StreamVerdict judge(stream::StreamTable& table, const stream::TcpSegment& s,
                                   std::string_view needle, std::int64_t now_ns = 0) {
  if (contains(s.payload, needle)) return stream::StreamVerdict::block;
  return table
      .judge(s, now_ns, [&](const stream::JoinedText& t) { return literal_across(t, needle); })
      .verdict;
}

// The reader's side of one direction, as a Linux receiver treats what
// reaches it: bytes are kept by the first copy that is taken, delivered in
// order, and a blocked segment (rebuilt as an empty FIN at its own sequence
// number) ends the stream once the reader reaches it. A segment is not taken
// when it carries a signature option the connection did not begin with (or
// lacks one it did), fails PAWS, or begins at or past the window's right
// edge that `s.receiver` describes; bytes before the first one are old, and
// a SYN inside the connection changes nothing.
class Receiver {
 public:
  explicit Receiver(std::uint32_t first_seq) : first_seq_(first_seq) {}

  void on(const stream::TcpSegment& s, stream::StreamVerdict v) {
    if (v == stream::StreamVerdict::drop) return;
    if (!seen_) {
      seen_ = true;
      if (s.flags & packet::kTcpSyn) signature_ = s.signature;
    }
    if (s.signature != signature_) return;
    const bool rst = (s.flags & packet::kTcpRst) != 0;
    if (s.has_timestamp && ts_known_ && !rst &&
        static_cast<std::int32_t>(ts_recent_ - s.ts_value) > 1) {
      return;
    }
    if (s.flags & packet::kTcpSyn) {
      // The SYN's timestamp is the first one taken (RFC 7323 4.3).
      if (s.has_timestamp && !ts_known_) {
        ts_recent_ = s.ts_value;
        ts_known_ = true;
      }
      return;
    }
    const auto at = static_cast<std::int64_t>(static_cast<std::int32_t>(s.seq - first_seq_));
    if (v == stream::StreamVerdict::pass && rst) {
      // RFC 5961 3.2: a reset counts only at exactly the next byte.
      if (at == next_) ended_ = true;
      return;
    }
    if (!s.payload.empty() && s.receiver.known) {
      const std::uint32_t edge = s.receiver.ack + s.receiver.window;
      if (static_cast<std::int32_t>(s.seq - edge) >= 0) return;
    }
    if (s.has_timestamp && at <= next_) {
      if (!ts_known_ || static_cast<std::int32_t>(s.ts_value - ts_recent_) > 0) {
        ts_recent_ = s.ts_value;
      }
      ts_known_ = true;
    }
    if (v == stream::StreamVerdict::pass && (s.flags & packet::kTcpFin)) {
      const auto fin = at + static_cast<std::int64_t>(s.payload.size());
      if (fin >= next_) fin_ = std::min(fin_, fin);
    }
    if (v == stream::StreamVerdict::pass) {
      for (std::size_t k = 0; k < s.payload.size(); ++k) {
        const std::int64_t o = at + static_cast<std::int64_t>(k);
        if (o >= next_) held_.try_emplace(o, s.payload[k]);
      }
    } else if (at >= next_) {
      fin_ = std::min(fin_, at);
    }
    while (!ended_) {
      if (fin_ == next_) {
        ended_ = true;
        break;
      }
      auto it = held_.find(next_);
      if (it == held_.end()) break;
      delivered_.push_back(it->second);
      held_.erase(it);
      ++next_;
    }
  }

  const Bytes& delivered() const { return delivered_; }
  bool ended() const { return ended_; }

 private:
  std::uint32_t first_seq_;
  std::int64_t next_ = 0;
  std::int64_t fin_ = INT64_MAX;
  bool ended_ = false;
  bool seen_ = false;
  std::uint8_t signature_ = 0;
  bool ts_known_ = false;
  std::uint32_t ts_recent_ = 0;
  std::map<std::int64_t, std::uint8_t> held_;
  Bytes delivered_;
};

}  // namespace stream_test
