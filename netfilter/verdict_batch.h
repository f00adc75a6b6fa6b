// verdict_batch.h
// VerdictBatch: one queue's verdicts on their way to the kernel. Plain accepts
// of consecutive packets wait and go out as one message that accepts every
// queued packet up to the last of them; any other verdict goes out on its own,
// after the waiting run, so the kernel gets verdicts in the order the packets
// came. Owned by its queue; only the thread that serves the queue calls it
// (and, once that thread has ended, the thread that closes the queue).
#pragma once

#include <cstdint>
#include <span>

#include "netfilter/nfpacket.h"

namespace netfilter {

// Where verdict messages go: the queue's netlink socket, or a test's record.
// Each call is one message; false when it could not be sent (the kernel then
// still holds the packets it names).
class VerdictSink {
 public:
  virtual ~VerdictSink() = default;
  // The verdict of packet `id`; `packet`, when not empty, replaces its bytes.
  virtual bool one(std::uint32_t id, Verdict v, std::span<const std::uint8_t> packet) noexcept = 0;
  // `v` for every packet still queued whose id is `last_id` or earlier.
  virtual bool up_to(std::uint32_t last_id, Verdict v) noexcept = 0;
};

// A message "up to id L" reaches every packet of the queue with an id up to L,
// so a run may only hold packets that were judged to pass unchanged, and the
// kernel must hold no other packet at or below L: it hands packets over in id
// order, and every verdict of another kind is sent (and must have been taken)
// before the run grows past it. When such a verdict cannot be sent, its packet
// stays queued below every later id, so batching stops for the queue's life.
class VerdictBatch {
 public:
  explicit VerdictBatch(VerdictSink& sink) noexcept : sink_(sink) {}

  // Packet `id` passes unchanged: it joins the waiting run.
  void accept(std::uint32_t id) noexcept;
  // Any other verdict (a drop, or new bytes): the run goes out first.
  void give(std::uint32_t id, Verdict v, std::span<const std::uint8_t> packet = {}) noexcept;
  // Sends the waiting run: one plain verdict for a run of one packet, else
  // one batch message. A run that could not be sent keeps waiting and goes
  // out with the next one.
  void flush() noexcept;
  // From now on every verdict goes out on its own (after the waiting run):
  // for a packet the kernel may hold that was not judged to pass. The first
  // `why` (static text) is kept for the queue thread to report.
  void stop_batching(const char* why) noexcept;

  bool batching() const noexcept { return batching_; }
  // Why batching stopped; null while it goes on.
  const char* stopped_because() const noexcept { return why_; }
  std::uint32_t waiting() const noexcept { return waiting_; }

 private:
  VerdictSink& sink_;
  std::uint32_t last_ = 0;     // id of the run's last packet
  std::uint32_t waiting_ = 0;  // packets in the run
  bool batching_ = true;
  const char* why_ = nullptr;
};

// The messages of one queue handle, which is set once the queue is bound.
class QueueVerdictSink final : public VerdictSink {
 public:
  bool one(std::uint32_t id, Verdict v, std::span<const std::uint8_t> packet) noexcept override {
    return send_verdict(qh, id, v, packet);
  }
  bool up_to(std::uint32_t last_id, Verdict v) noexcept override {
    return send_verdict_up_to(qh, last_id, v);
  }

  nfq_q_handle* qh = nullptr;
};

}  // namespace netfilter
