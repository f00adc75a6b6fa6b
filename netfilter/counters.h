// counters.h
// Per-queue event counts for an operator's statistics, owned by the queue.
// Only its queue thread writes them, so a count is a relaxed load and store
// rather than a locked add; they sit on cache lines of their own. Any thread
// may read; a read sees each count as it stood at some recent moment.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/controller_texts.h"

namespace netfilter {

class Count {
 public:
  // Only the queue's thread calls this.
  void add() noexcept {
    n_.store(n_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Why stream mode dropped a TCP segment that no rule blocked: each cause,
// its count's name (reported as dropped_stream_<name>) and the words its log
// line gives, in this one table. A new cause is one more enumerator and one
// more row, in the same order.
enum class StreamDrop : std::uint8_t {
  differs,       // its bytes differ from a copy already passed
  unkept,        // early bytes that cannot be kept ahead of a hole
  uncomparable,  // retransmitted bytes older than the flow's history, not acknowledged
  before_start,  // bytes before the first byte of a flow that began with a SYN
  window,        // begins at or past the right edge of the receiver's window
  paws,          // a timestamp older than the flow's (RFC 7323 5)
  signature,     // an MD5 or TCP-AO option where the flow has none, or none where it has
  checksum,      // a bad TCP checksum the kernel had not verified
  no_ack,        // neither SYN nor RST, and no ACK: Linux discards it
  unsent_ack,    // acknowledges bytes the other side has not sent
  mptcp_join,    // a SYN that joins an MPTCP connection (MPTCP is kept off)
  old_ack,       // acknowledges bytes further back than the sender's window (RFC 5961 5.2)
  syn_in_flow,   // a SYN on a connection past its handshake that is no new connection
  tombstone,     // data of a flow the table gave up (evicted): its history is gone
};

struct StreamDropCause {
  std::string_view name;
  const char* reason;  // completes "Stream mode dropped a TCP segment: "
};

inline constexpr std::array<StreamDropCause, 14> kStreamDrops = {{
    {"differs", "its bytes differ from a copy already passed (dropped_stream_differs)"},
    {"unkept",
     "early bytes that cannot be kept ahead of a hole: too far ahead, too many runs "
     "or no store free (dropped_stream_unkept)"},
    {"uncomparable",
     "retransmitted bytes older than the flow's history and not acknowledged "
     "(dropped_stream_uncomparable)"},
    {"before_start", "bytes before the flow's first byte (dropped_stream_before_start)"},
    {"window", "it begins past the receiver's window (dropped_stream_window)"},
    {"paws", "its timestamp is older than the flow's (dropped_stream_paws)"},
    {"signature",
     "an MD5 or TCP-AO option the flow did not begin with, or none where it did "
     "(dropped_stream_signature)"},
    {"checksum", "a bad TCP checksum (dropped_stream_checksum)"},
    {"no_ack", "no ACK on a segment other than SYN or RST (dropped_stream_no_ack)"},
    {"unsent_ack", "it acknowledges bytes the other side has not sent (dropped_stream_unsent_ack)"},
    {"mptcp_join", "an MPTCP MP_JOIN SYN, MPTCP being kept off (dropped_stream_mptcp_join)"},
    {"old_ack",
     "its acknowledgment lies further back than the sender's window, which Linux discards "
     "(dropped_stream_old_ack)"},
    {"syn_in_flow",
     "a SYN on a connection past its handshake that starts no new connection "
     "(dropped_stream_syn_in_flow)"},
    {"tombstone",
     "data of a flow given up to make room, whose history is gone (dropped_stream_tombstone)"},
}};
inline constexpr std::size_t kStreamDropCauses = kStreamDrops.size();
static_assert(static_cast<std::size_t>(StreamDrop::tombstone) + 1 == kStreamDropCauses);

// What the stream table did to make room, each counted as stream_<name>.
enum class StreamEvent : std::uint8_t {
  evicted_embryonic,    // a flow that never completed its handshake gave way to a new one
  evicted_established,  // an established flow (the idlest) gave way to a new one
  syn_untracked,        // a SYN found only established flows to evict, and was not followed
  tombstone_made,       // a flow given up with bytes in its history left a tombstone
  store_reclaimed,      // an early-bytes store held without progress was taken back
  store_share_refused,  // early bytes refused: their source holds its share of the stores
};
inline constexpr std::array<std::string_view, 6> kStreamEventNames = {
    "evicted_embryonic", "evicted_established", "syn_untracked",
    "tombstone_made",    "store_reclaimed",     "store_share_refused"};
inline constexpr std::size_t kStreamEvents = kStreamEventNames.size();

struct alignas(64) QueueCounters {
  Count received;           // messages read from the kernel that carry a packet
  Count judged;             // packets the queue thread judged
  Count accepted;           // passed (unchanged, or with only their urgent data cleared)
  Count blocked;            // a rule blocked the payload: a BLOCKED line
  Count rebuilt;            // of those, accepted as an empty FIN+ACK
  Count match_errors;       // of those, blocked because a rule's match failed (a limit)
  Count dropped_truncated;  // longer than the copy, and the copied bytes did not block it
  Count dropped_malformed;  // broken below the transport header
  Count dropped_other;      // no payload in the message, or arrived while the queue closed
  std::array<Count, kStreamDropCauses> dropped_stream;
  std::array<Count, kStreamEvents> stream_events;

  Count& stream(StreamDrop cause) noexcept {
    return dropped_stream[static_cast<std::size_t>(cause)];
  }
};

// Why a packet earns its verdict (verdict/judge.h carries it). A BLOCKED line
// goes out for each cause of a rule, before the verdict.
enum class Cause : std::uint8_t {
  passed,       // nothing blocked it: accepted, its urgent data cleared
  rewritten,    // stream mode: a SYN accepted without its payload or its MPTCP option
  rule,         // a rule blocked its payload: an empty FIN+ACK for TCP, else dropped
  match_error,  // as `rule`, by a rule whose match failed (a limit reached)
  malformed,    // broken below the transport header: dropped
  truncated,    // longer than the copy, and the copied bytes did not block it: dropped
  stream,       // stream mode would not pass it (a StreamDrop, counted apart): dropped
};

// Each cause's counts and log line, in this one table: a new cause is one
// more enumerator and one more row, in the same order. Both enforcing and
// monitor mode count a packet by its cause (verdict/verdict.h); the log
// line goes out at most once a second per cause and queue.
struct CauseRow {
  std::string_view name;        // its count's name in the statistics (stream: a prefix)
  Count QueueCounters::*count;  // nullptr: the StreamDrop's own, dropped_stream_<name>
  Count QueueCounters::*also;   // a second count, or nullptr
  const char* log;              // the log line's format, or nullptr for none
};

namespace detail {

// The strings one after the other, as one, at compile time.
template <std::size_t... N>
constexpr auto joined(const char (&... parts)[N]) noexcept {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

// The controller files this line under warnings by its text.
// The tag is an old function's name, kept: controllers and operators parse this text.
inline constexpr auto kStreamDroppedFormat =
    joined("[handle_packets] ", common::controller_texts::kStreamDropped, "%s");

}  // namespace detail

inline constexpr std::array<CauseRow, 7> kCauses = {{
    {"accepted", &QueueCounters::accepted, nullptr, nullptr},
    {"accepted", &QueueCounters::accepted, nullptr, nullptr},
    {"blocked", &QueueCounters::blocked, nullptr, nullptr},
    // rule token, PCRE2 error code, its text, lines left unsaid since the last
    // The tag is an old function's name, kept: controllers and operators parse this text.
    {"match_errors", &QueueCounters::blocked, &QueueCounters::match_errors,
     "[handle_packets] Blocked a packet because the match of rule '%s' failed (PCRE2 error %d: "
     "%s); %" PRIu64 " more since the last such line"},
    {"dropped_malformed", &QueueCounters::dropped_malformed, nullptr, nullptr},
    // the packet's length in the kernel, the bytes the queue copied
    // The tag is an old function's name, kept: controllers and operators parse this text.
    {"dropped_truncated", &QueueCounters::dropped_truncated, nullptr,
     "[handle_packets] Dropped a packet of %u bytes of which the queue copied only %zu: "
     "keep offload packets within 64 KiB on the filtered devices "
     "(ip link set DEV gso_max_size 65536 gro_max_size 65536)"},
    // the StreamDrop's reason (kStreamDrops)
    {"dropped_stream_", nullptr, nullptr, detail::kStreamDroppedFormat.data()},
}};
static_assert(static_cast<std::size_t>(Cause::stream) + 1 == kCauses.size());

constexpr const CauseRow& cause_row(Cause c) noexcept {
  return kCauses[static_cast<std::size_t>(c)];
}

// One queue's figures at one moment.
struct QueueFigures {
  std::uint64_t received, judged, accepted, blocked, rebuilt, dropped_truncated, dropped_malformed,
      dropped_other;
  std::array<std::uint64_t, kStreamDropCauses> dropped_stream;
  std::array<std::uint64_t, kStreamEvents> stream_events;
  std::uint64_t match_errors;
  // Kept by the standard-output writer, not the queue: BLOCKED lines that
  // could not be written.
  std::uint64_t unreported = 0;
};

inline QueueFigures figures_of(const QueueCounters& c) noexcept {
  QueueFigures f{c.received.get(),
                 c.judged.get(),
                 c.accepted.get(),
                 c.blocked.get(),
                 c.rebuilt.get(),
                 c.dropped_truncated.get(),
                 c.dropped_malformed.get(),
                 c.dropped_other.get(),
                 {},
                 {},
                 c.match_errors.get()};
  for (std::size_t i = 0; i < kStreamDropCauses; ++i)
    f.dropped_stream[i] = c.dropped_stream[i].get();
  for (std::size_t i = 0; i < kStreamEvents; ++i) f.stream_events[i] = c.stream_events[i].get();
  return f;
}

}  // namespace netfilter
