#include "worker/queue_handler.h"

#include <array>
#include <cstdio>
#include <string>

#include "common/controller_texts.h"
#include "common/log.h"
#include "stream/stream_judge.h"
#include "verdict/tcp_rebuild.h"
#include "verdict/urgent.h"
#include "worker/flow_report.h"

namespace nfqueue {

using stream::shared_stream_peers;
using stream::shared_stream_shards;
using stream::stream_drop_reason;
using stream::StreamJudge;
using stream::StreamJudgement;

using verdict::accept_packet;
using verdict::accept_rewritten;
using verdict::Decision;
using verdict::rebuild_blocked_tcp;

using rules::MatchErrors;
using rules::prepare_thread_match_data;
using rules::Rule;
using rules::RuleTable;
using rules::thread_match_errors;

QueueHandler::QueueHandler(bool is_input, std::uint16_t queue, const Settings& settings,
                           netfilter::QueueCounters& counts, TableHandover::Reader& tables,
                           HandlerOutput out)
    : is_input_(is_input),
      monitor_(settings.monitor),
      report_flow_(settings.report_flow),
      queue_(queue),
      counts_(counts),
      tables_(tables),
      out_(out),
      // Every queue thread of both directions judges in the same shards.
      streams_(settings.stream
                   ? std::make_unique<StreamJudge>(
                         shared_stream_shards(2 * static_cast<std::size_t>(settings.queues),
                                              static_cast<std::size_t>(settings.stream_memory_mib)),
                         shared_stream_peers(), &counts.stream_events)
                   : nullptr) {
  match_error_log_.send_to(out_.log);
}

QueueHandler::~QueueHandler() = default;

void QueueHandler::on_start() noexcept { prepare_thread_match_data(); }

void QueueHandler::truncation_dropped(const netfilter::NFPacket& p) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (truncation_said_ && now - truncation_last_ < std::chrono::seconds(1)) return;
  truncation_said_ = true;
  truncation_last_ = now;
  char text[256];
  std::snprintf(text, sizeof text,
                "[handle_packets] Dropped a packet of %u bytes of which the queue copied only %zu: "
                "keep offload packets within 64 KiB on the filtered devices "
                "(ip link set DEV gso_max_size 65536 gro_max_size 65536)",
                p.truncated_from, p.view.bytes().size());
  say(text);
}

void QueueHandler::stream_dropped(netfilter::StreamDrop why) noexcept {
  counts_.stream(why).add();
  const auto now = std::chrono::steady_clock::now();
  if (stream_said_ && now - stream_last_ < std::chrono::seconds(1)) return;
  stream_said_ = true;
  stream_last_ = now;
  say(std::string("[handle_packets] ") + common::controller_texts::kStreamDropped +
      stream_drop_reason(why));
}

void QueueHandler::say(std::string_view message) noexcept {
  // Rare (at most once a second per cause), so the line may be allocated.
  const std::string line = common::stamped_log_line(
      monitor_ ? std::string(message) + " (monitor mode: accepted unchanged)"
               : std::string(message));
  (void)out_.log.post(0, {line});
}

[[gnu::cold, gnu::noinline]] void QueueHandler::report_blocked(const Rule& rule,
                                                               packet::PacketView& p) noexcept {
  // Posted, never waited for: a reader that does not read loses lines (and
  // the writer counts them), it never holds up this queue.
  std::string_view flow;
  std::array<char, kFlowTextBytes> text;
  if (report_flow_) {
    FlowFields f;
    if (flow_of(p, is_input_, queue_, f)) flow = format_flow(f, text);
  }
  (void)out_.blocked.post(out_.source,
                          {common::controller_texts::kBlocked, rule.token, flow, "\n"});
}

void QueueHandler::handle(netfilter::NFPacket& p) noexcept {
  const RuleTable* table = tables_.current();
  counts_.judged.add();
  const std::uint64_t match_errors = thread_match_errors().count;
  const StreamJudgement judgement =
      streams_ ? streams_->judge(p.view, table, is_input_,
                                 std::chrono::steady_clock::now().time_since_epoch().count(),
                                 p.checksum_not_verified && p.truncated_from == 0)
               : StreamJudgement{verdict::judge(p.view, table, is_input_)};
  if (judgement.blocked_by != nullptr) [[unlikely]] {
    report_blocked(*judgement.blocked_by, p.view);
    // A rule whose match failed decided the verdict: the packet was blocked
    // in its name rather than let through unjudged.
    if (const MatchErrors& e = thread_match_errors(); e.count != match_errors) {
      counts_.match_errors.add();
      match_error_log_.note(*e.rule, e.code, std::chrono::steady_clock::now());
    }
  }
  if (monitor_) [[unlikely]] {
    monitor_only(judgement.decision, judgement.why, p);
    return;
  }
  switch (judgement.decision) {
    case Decision::accept:
      // Judged on the copied prefix only: what the copy did not hold was
      // never seen, so such a packet may not pass.
      if (p.truncated_from != 0) {
        truncation_dropped(p);
        counts_.dropped_truncated.add();
        p.set_verdict(netfilter::Verdict::drop);
        break;
      }
      counts_.accepted.add();
      accept_packet(p);
      break;
    case Decision::drop:
      count_dropped(p);
      p.set_verdict(netfilter::Verdict::drop);
      break;
    case Decision::rewrite:
      counts_.accepted.add();
      accept_rewritten(p);
      break;
    case Decision::drop_stream:
      stream_dropped(judgement.why);
      p.set_verdict(netfilter::Verdict::drop);
      break;
    case Decision::rebuild:
      counts_.blocked.add();
      if (rebuild_blocked_tcp(p)) counts_.rebuilt.add();
      break;
  }
}

void QueueHandler::count_dropped(netfilter::NFPacket& p) noexcept {
  // With a transport layer, only a rule drops a packet.
  if (p.view.transport_layer() != nullptr) {
    counts_.blocked.add();
  } else if (p.truncated_from != 0) {
    counts_.dropped_truncated.add();
  } else {
    counts_.dropped_malformed.add();
  }
}

void QueueHandler::monitor_only(Decision decision, netfilter::StreamDrop why,
                                netfilter::NFPacket& p) noexcept {
  // The same counts as when enforcing (handle()), so that a monitored rule
  // set shows what enforcing it would do; the kernel keeps the packet's own
  // bytes, whatever the judgement changed in the copy.
  switch (decision) {
    case Decision::accept:
      if (p.truncated_from != 0) {
        truncation_dropped(p);
        counts_.dropped_truncated.add();
      } else {
        counts_.accepted.add();
      }
      break;
    case Decision::drop:
      count_dropped(p);
      break;
    case Decision::rewrite:
      counts_.accepted.add();
      break;
    case Decision::drop_stream:
      stream_dropped(why);
      break;
    case Decision::rebuild:
      counts_.blocked.add();
      break;
  }
  p.set_verdict(netfilter::Verdict::accept);
}

}  // namespace nfqueue
