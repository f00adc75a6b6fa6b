/*
 * Takes a packet from judgement to verdict on its queue's thread. handle() counts it,
 * judge_packet() settles the cause against the table in force, and answer() posts the BLOCKED
 * line, gives the verdict and passes causes that have a log format to tell(). Log lines are
 * limited by time, BLOCKED lines are not. on_start() must come first, on the queue's own thread,
 * because it prepares that thread's match data.
 */
#include "worker/queue_handler.h"

#include <array>
#include <cstdio>
#include <string>

#include "common/controller_texts.h"
#include "common/log.h"
#include "stream/stream_judge.h"
#include "worker/flow_report.h"

namespace worker {

using stream::shared_stream_shards;
using stream::stream_drop_reason;
using stream::StreamJudge;

using verdict::Cause;
using verdict::Enforcement;
using verdict::Judgement;

using rules::MatchErrors;
using rules::prepare_thread_match_data;
using rules::Rule;
using rules::RuleTable;
using rules::thread_match_errors;

QueueHandler::QueueHandler(bool is_input, std::uint16_t queue, const Settings& settings,
                           netfilter::QueueCounters& counts, TableHandover::Reader& tables,
                           HandlerOutput out)
    : is_input_(is_input),
      mode_(settings.monitor ? Enforcement::monitor : Enforcement::enforcing),
      report_flow_(settings.report_flow),
      queue_(queue),
      counts_(counts),
      tables_(tables),
      out_(out),
      // Every queue thread judges in the same shards, which hold both
      // directions of each connection.
      streams_(settings.stream
                   ? std::make_unique<StreamJudge>(
                         shared_stream_shards(2 * static_cast<std::size_t>(settings.queues),
                                              static_cast<std::size_t>(settings.stream_memory_mib)),
                         &counts.stream_events)
                   : nullptr) {
  match_error_log_.send_to(out_.log);
}

QueueHandler::~QueueHandler() = default;

// A payload's matching past its budget stops once packets wait behind it.
void QueueHandler::on_start(int socket_fd) noexcept {
  prepare_thread_match_data();
  rules::set_thread_waiting_fd(socket_fd);
}

void QueueHandler::handle(netfilter::NFPacket& p) noexcept {
  counts_.judged.add();
  answer(judge_packet(p), p);
}

Judgement QueueHandler::judge_packet(netfilter::NFPacket& p) noexcept {
  // Taken once, so that the whole packet is judged against one table. A new table is taken between
  // packets, which is what lets the rule loop release the old one after publishing.
  const RuleTable* table = tables_.current();
  // The thread's error count only grows in meaning when compared: it is read before judging, and a
  // different value afterwards means that a match failed during this packet. With 7 before and 8
  // after, the block is put down to the failed match and carries its error code.
  const std::uint64_t match_errors = thread_match_errors().count;
  // The last argument asks for the checksum to be looked at only when the packet was copied whole,
  // since a checksum cannot be worked out from a prefix.
  Judgement j = streams_
                    ? streams_->judge(p.view, table, is_input_,
                                      std::chrono::steady_clock::now().time_since_epoch().count(),
                                      p.checksum_not_verified && p.truncated_from == 0)
                    : verdict::judge(p.view, table, is_input_);
  if (j.cause == Cause::rule) [[unlikely]] {
    if (const MatchErrors& e = thread_match_errors(); e.count != match_errors) {
      j = verdict::by_failed_match(j, e.code);
    }
  }
  // Comes last, so that it applies to the final judgement, including one already changed by a
  // failed match.
  if (p.truncated_from != 0) [[unlikely]] {
    j = verdict::judged_in_part(j);
  }
  return j;
}

void QueueHandler::answer(const Judgement& j, netfilter::NFPacket& p) noexcept {
  // Posted whatever the mode, so monitor mode reports blocks too. It comes before give_verdict(),
  // which is handed the packet to change, so the flow is read from the view as it was judged.
  if (j.blocked_by != nullptr) [[unlikely]] {
    report_blocked(*j.blocked_by, p.view);
  }
  verdict::give_verdict(j, p, mode_, counts_);
  if (netfilter::cause_row(j.cause).log != nullptr) [[unlikely]] {
    tell(j, p);
  }
}

[[gnu::cold, gnu::noinline]] void QueueHandler::report_blocked(const Rule& rule,
                                                               packet::PacketView& p) noexcept {
  // Posted, never waited for: a reader that does not read loses lines (and
  // the writer counts them), it never holds up this queue.
  std::string_view flow;
  // format_flow() writes here and flow points into it, so the array has to live until post() is
  // called. When flow reporting is off or flow_of() finds none, flow stays empty and the line
  // carries the token alone.
  std::array<char, kFlowTextBytes> text;
  if (report_flow_) {
    FlowFields f;
    if (flow_of(p, is_input_, queue_, f)) flow = format_flow(f, text);
  }
  (void)out_.blocked.post(out_.source,
                          {common::controller_texts::kBlocked, rule.token, flow, "\n"});
}

[[gnu::cold, gnu::noinline]] void QueueHandler::tell(const Judgement& j,
                                                     const netfilter::NFPacket& p) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (j.cause == Cause::match_error) {
    // Says how many lines it held back, so it keeps its own time.
    match_error_log_.note(*j.blocked_by, j.match_error, now);
    return;
  }
  // Each cause has its own slot, so a flood of truncated packets cannot silence the line about a
  // stream drop. Lines held back here are not counted, unlike those of match errors.
  Said& s = said_[static_cast<std::size_t>(j.cause)];
  if (s.said && now - s.last < std::chrono::seconds(1)) return;
  s.said = true;
  s.last = now;
  const char* format = netfilter::cause_row(j.cause).log;
  // snprintf cuts a longer message to fit and still ends it with a zero.
  char text[320];
  // Each log format takes its cause's own values (netfilter/counters.h).
  switch (j.cause) {
    case Cause::truncated:
      std::snprintf(text, sizeof text, format, p.truncated_from, p.view.bytes().size());
      break;
    case Cause::stream:
      std::snprintf(text, sizeof text, format, stream_drop_reason(j.why));
      break;
    default:
      return;
  }
  say(text);
}

void QueueHandler::say(std::string_view message) noexcept {
  // Rare (at most once a second per cause), so the line may be allocated.
  const std::string line = common::stamped_log_line(
      mode_ == Enforcement::monitor ? std::string(message) + " (monitor mode: accepted unchanged)"
                                    : std::string(message));
  (void)out_.log.post(0, {line});
}

}  // namespace worker
