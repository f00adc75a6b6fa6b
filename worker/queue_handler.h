// queue_handler.h
// The queue thread's work on each packet: it takes the filter table in force
// (table_handover.h), judges the packet's transport payload against it in
// place, writes the BLOCKED line and gives the verdict (verdict/verdict.h).
// One QueueHandler per queue; every call but the constructor comes from that
// queue's thread. The tables it uses are borrowed from the main thread and
// never changed here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/line_writer.h"
#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "netfilter/receive.h"
#include "packet/packet_view.h"
#include "rules/rule_table.h"
#include "stream/stream_judge.h"
#include "verdict/judge.h"
#include "verdict/verdict.h"
#include "worker/match_error_log.h"
#include "worker/settings.h"
#include "worker/table_handover.h"

namespace worker {

// Where a queue thread's lines go: posted, never written by the queue thread,
// so that no reader of standard output or standard error can hold it up.
struct HandlerOutput {
  common::LineWriter& blocked;  // standard output: BLOCKED lines
  std::size_t source;           // this queue's source number there
  common::LineWriter& log;      // standard error: this thread's log lines
};

class QueueHandler final : public netfilter::PacketHandler {
 public:
  // `queue`: the kernel's queue number. `settings.stream`: TCP segments are
  // judged joined with their flow, within `settings.stream_memory_mib` (0:
  // kStreamMemoryMiB). `counts`: the queue's; `tables`: this
  // queue's reader; `out`: the writers. All borrowed.
  QueueHandler(bool is_input, std::uint16_t queue, const Settings& settings,
               netfilter::QueueCounters& counts, TableHandover::Reader& tables, HandlerOutput out);
  ~QueueHandler() override;

  void on_start(int socket_fd) noexcept override;
  void on_wake() noexcept override { (void)tables_.current(); }
  void note(std::string_view message) noexcept override { say(message); }
  void handle(netfilter::NFPacket& p) noexcept override;

  // What `p` earns: judged alone or with its flow under the table in force,
  // by the failed match of a rule, or on the prefix the queue copied.
  verdict::Judgement judge_packet(netfilter::NFPacket& p) noexcept;
  // Answers `p` as `j` says: its BLOCKED line, then its verdict and counts,
  // then the cause's log line if one is due.
  void answer(const verdict::Judgement& j, netfilter::NFPacket& p) noexcept;

 private:
  // The line that tells the controller which rule blocked a packet, written
  // before the packet's verdict.
  void report_blocked(const rules::Rule& rule, packet::PacketView& p) noexcept;
  // The cause's log line (kCauses), at most once per second per cause.
  void tell(const verdict::Judgement& j, const netfilter::NFPacket& p) noexcept;
  // A log line, stamped now and posted.
  void say(std::string_view message) noexcept;

  const bool is_input_;
  const verdict::Enforcement mode_;
  const bool report_flow_;
  const std::uint16_t queue_;
  netfilter::QueueCounters& counts_;
  TableHandover::Reader& tables_;
  HandlerOutput out_;
  // Stream mode only; made with the handler, before the first packet.
  std::unique_ptr<stream::StreamJudge> streams_;
  // When each cause last had its log line (never: not said).
  struct Said {
    bool said = false;
    std::chrono::steady_clock::time_point last{};
  };
  std::array<Said, netfilter::kCauses.size()> said_{};
  MatchErrorLog match_error_log_;
};

}  // namespace worker
