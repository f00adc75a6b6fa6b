// stream_fuzz.cpp
// libFuzzer target: one TCP stream, built from the input over a small
// alphabet so that the pattern FLAG-x= turns up often, cut into segments at
// input-chosen points, partly sent twice with other boundaries and reordered
// a little, then judged segment by segment by the flow table as the handler
// judges it (the payload alone first).
//
// The stream may begin with a SYN, and insertions are mixed in: segments of
// pattern bytes that a Linux receiver discards (a stale timestamp, an MD5
// option the connection does not have, bytes before the SYN, or the same
// 4-tuple inside an IP-in-IP or GRE tunnel the host does not decapsulate),
// and FINs, resets and SYNs at input-chosen places, which may end the
// reader's stream or change nothing.
//
// Oracle: the reader (a model of what Linux hands the application: first copy
// of each byte it takes, in order, ended by a blocked segment's FIN) never
// gets the pattern; a stream that holds it has a segment blocked; a stream
// without it has none blocked and reaches the reader whole, and without
// insertions none dropped either. Every joined text
// is also judged by the filter table with the pattern as a PCRE2 rule and as a
// literal rule, and all three answers must agree; and the same segments, as
// packets, get the same verdicts from the handler's stream judgement with
// either table (which keeps notes of partial matches between segments).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/unit/packet_builder.h"
#include "../tests/unit/stream_model.h"
#include "common/text.h"
#include "rules/rule_table.h"
#include "stream/stream_judge.h"
#include "stream/stream_table.h"

namespace {

using rules::RuleTable;

constexpr std::string_view kNeedle = "FLAG-x=";
constexpr std::uint32_t kIsn = 0xfffff000;  // the stream wraps the sequence space

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "stream oracle: %s\n", what);
  std::abort();
}

struct Tables {
  RuleTable regex{/*for_streams=*/true};    // FLAG-x(?:=): PCRE2
  RuleTable literal{/*for_streams=*/true};  // FLAG-x=: the literal search
  Tables() {
    if (!regex.add("i0" + common::hex_encode("FLAG-x(?:=)")) ||
        !literal.add("i0" + common::hex_encode("FLAG-x="))) {
      violated("a rule was refused");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tables t;
  static stream::StreamTable table(8);
  static stream::StreamJudge by_regex(8);
  static stream::StreamJudge by_literal(8);
  if (size < 2) return 0;
  // Fresh flows per input: flows an earlier input left would make room by
  // tombstones, which fail later inputs' flows closed by design.
  table.clear();
  by_regex.clear();
  by_literal.clear();
  // First half: the stream; second half: the schedule.
  const std::size_t stream_bytes = size / 2;
  std::string s(stream_bytes, ' ');
  for (std::size_t k = 0; k < stream_bytes; ++k) s[k] = "FLAG-x=."[data[k] & 7];
  const std::uint8_t* sched = data + stream_bytes;
  const std::size_t sched_bytes = size - stream_bytes;
  std::size_t next = 0;
  const auto take = [&]() -> std::uint8_t { return next < sched_bytes ? sched[next++] : 0; };

  // kind: 0 a piece of the stream; 1 stale timestamp, 2 MD5 option, 3
  // before the SYN, 7 IP-in-IP, 8 GRE: insertions of pattern bytes the
  // receiver discards; 4 a FIN, 5 a reset, 6 a SYN at the piece's place.
  struct Piece {
    std::size_t from, to;
    int kind = 0;
  };
  const bool syn = (take() & 1) != 0;
  std::vector<Piece> pieces;
  bool inserted = false;
  bool closes = false;    // a FIN, reset or SYN may end the reader's stream early
  bool restarts = false;  // a SYN may start the flow afresh: what follows is dropped
  for (std::size_t at = 0; at < s.size();) {
    const std::uint8_t b = take();
    const std::size_t to = std::min(s.size(), at + 1 + (b & 31));
    pieces.push_back({at, to});
    if ((b & 0x40) && (b & 0x10)) {
      // A stale timestamp, or bytes before the SYN, need the SYN.
      const int kind = syn ? 1 + (b >> 2) % 3 : 2;
      pieces.push_back({at, to, kind});
      inserted = true;
    } else if ((b & 0x40) && (b & 0x08)) {
      const std::uint8_t c = take();
      const int kind = 4 + c % 5;
      pieces.push_back({at, to, kind});
      inserted = true;
      if (kind <= 6) closes = true;
      if (kind == 6) restarts = true;
    }
    // A copy with other boundaries, sent later or earlier.
    if (b & 0x80) {
      const std::size_t from = at > (b & 0x20 ? 3u : 0u) ? at - (b & 0x20 ? 3 : 0) : 0;
      pieces.push_back({from, std::min(s.size(), to + 2)});
    }
    at = to;
  }
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    const std::uint8_t b = take();
    if (b & 1) std::swap(pieces[k], pieces[std::min(pieces.size() - 1, k + 1 + (b >> 1) % 3)]);
  }

  const bool has = s.find(kNeedle) != std::string::npos;
  // A fresh port per input keeps the flows apart; the small table evicts.
  static std::uint16_t port = 0;
  ++port;
  const stream::FlowKey key = stream_test::ipv4_flow(port);
  stream_test::Receiver reader(kIsn);
  bool blocked = false;
  bool dropped = false;
  std::vector<Piece> all;
  if (syn) all.push_back({0, 0, -1});
  all.insert(all.end(), pieces.begin(), pieces.end());
  std::uint32_t ts = 1000;
  const std::string inserted_bytes = "FLAG-x=FLAG-x=FLAG-x=FLAG-x=FLAG-x=";
  for (const Piece& p : all) {
    std::vector<std::uint8_t> b(s.begin() + static_cast<std::ptrdiff_t>(p.from),
                                s.begin() + static_cast<std::ptrdiff_t>(p.to));
    stream::TcpSegment seg;
    seg.key = key;
    seg.seq = kIsn + static_cast<std::uint32_t>(p.from);
    seg.flags = 0x18;
    seg.has_timestamp = true;
    seg.ts_value = ++ts;
    packet_test::Bytes options{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    if (p.kind == -1) {
      seg.seq = kIsn - 1;
      seg.flags = 0x02;
      b.clear();
    } else if (p.kind > 0) {
      // Pattern bytes in place of the piece's, shifted so that they may
      // complete it with what comes before.
      for (std::size_t k = 0; k < b.size(); ++k) {
        b[k] = static_cast<std::uint8_t>(inserted_bytes[(k + p.from) % 7]);
      }
      if (p.kind == 1) seg.ts_value = 5;
      if (p.kind == 2) {
        seg.signature = 19;
        options = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 19, 18};
        options.resize(options.size() + 16, 0x42);
      }
      if (p.kind == 3) seg.seq = kIsn - 1 - static_cast<std::uint32_t>(b.size());
      if (p.kind == 4) seg.flags = 0x11;
      if (p.kind == 5) seg.flags = 0x14;
      if (p.kind == 6) seg.flags = 0x02;
      if (p.kind >= 4 && p.kind <= 6) b.clear();
    }
    seg.payload = b;
    for (std::size_t k = 0; k < 4; ++k) {
      options[4 + k] = static_cast<std::uint8_t>(seg.ts_value >> (24 - 8 * k));
    }
    packet_test::PacketBuilder builder;
    if (p.kind == 7 || p.kind == 8) {
      builder.ipv4({.src = {10, 9, 0, 1}, .dst = {10, 9, 0, 2}});
      if (p.kind == 8) builder.gre();
    }
    const packet_test::Bytes packet = builder.ipv4({.src = {198, 18, 0, 1}, .dst = {198, 18, 0, 2}})
                                          .tcp({.src_port = port,
                                                .dst_port = 8080,
                                                .seq = seg.seq,
                                                .flags = seg.flags,
                                                .options = options})
                                          .payload(b)
                                          .build();
    {
      // The flow as the handler keys it: a tunnelled copy is a flow apart.
      packet::PacketView view = packet_test::make_view(packet);
      stream::TcpSegment parsed;
      if (!stream::tcp_segment_of(view, parsed)) violated("a built segment does not parse");
      seg.key = parsed.key;
    }
    stream::StreamVerdict v;
    if (stream_test::contains(b, kNeedle)) {
      v = stream::StreamVerdict::block;
    } else {
      v = table
              .judge(
                  seg, 0,
                  [&](const stream::JoinedText& j) {
                    const bool model = stream_test::literal_across(j, kNeedle);
                    const bool by_regex =
                        t.regex.check_across(j.joined, j.history_bytes, j.start_offset,
                                             j.start_limit, true) != nullptr;
                    const bool by_literal =
                        t.literal.check_across(j.joined, j.history_bytes, j.start_offset,
                                               j.start_limit, true) != nullptr;
                    if (by_regex != model || by_literal != model) {
                      std::fprintf(
                          stderr,
                          "model %d regex %d literal %d: history %zu, starts %zu..%zu of '%.*s'\n",
                          model, by_regex, by_literal, j.history_bytes, j.start_offset,
                          j.start_limit, static_cast<int>(j.joined.size()),
                          reinterpret_cast<const char*>(j.joined.data()));
                      violated("table and model disagree");
                    }
                    return model;
                  })
              .verdict;
    }
    for (auto [judge, table_of] : {std::pair{&by_regex, &t.regex}, {&by_literal, &t.literal}}) {
      packet::PacketView view = packet_test::make_view(packet);
      const verdict::Judgement j = judge->judge(view, table_of, true, 0, true);
      const verdict::Decision d = j.decision;
      if ((j.blocked_by != nullptr) != (d == verdict::Decision::rebuild)) {
        violated("a block without its rule, or a rule without a block");
      }
      const verdict::Decision want = v == stream::StreamVerdict::pass ? verdict::Decision::accept
                                     : v == stream::StreamVerdict::block
                                         ? verdict::Decision::rebuild
                                         : verdict::Decision::drop_stream;
      if (d != want) violated("the handler's judgement and the flow table disagree");
    }
    if (p.kind == 0) {
      blocked |= v == stream::StreamVerdict::block;
      dropped |= v == stream::StreamVerdict::drop;
    }
    // The host does not decapsulate: a tunnelled copy reaches no reader.
    if (p.kind != 7 && p.kind != 8) reader.on(seg, v);
  }
  if (stream_test::contains(reader.delivered(), kNeedle)) violated("the reader got the pattern");
  if (has && !blocked && !restarts) violated("a stream with the pattern was not blocked");
  if (!has && blocked) violated("a clean stream was blocked");
  if (!has && !inserted && dropped) violated("a clean stream was dropped");
  if (!has && !closes && std::string(reader.delivered().begin(), reader.delivered().end()) != s) {
    violated("a clean stream did not arrive whole");
  }
  return 0;
}
