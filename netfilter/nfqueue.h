// nfqueue.h
// NFQueue: a queue thread and the queues it serves: one bound netfilter queue,
// or two (a flow's incoming and outgoing queue) bound on the same library
// handle and so read from one netlink socket. It owns the handle, the socket,
// each queue's handle, counters and verdict batch (BoundQueue), its wake-up
// eventfd and its thread. open_queue, add_queue, start(), close() and the
// destructor are called by the one thread that owns it; wake() and reads of
// the counters by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "netfilter/counters.h"
#include "netfilter/nfpacket.h"
#include "netfilter/receive.h"
#include "netfilter/verdict_batch.h"

struct nfq_handle;
struct nfq_q_handle;

namespace netfilter {

class NFQueue;

// One queue bound on an NFQueue's handle. Owned by its NFQueue; its counters
// are written by the queue thread only.
class BoundQueue {
 public:
  BoundQueue(const BoundQueue&) = delete;
  BoundQueue& operator=(const BoundQueue&) = delete;

  QueueCounters& counters() noexcept { return counters_; }
  std::uint16_t number() const noexcept { return number_; }

 private:
  friend class NFQueue;
  friend std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(
      std::uint16_t queue_id, std::uint32_t max_packets_in_queue, std::uint32_t packet_size,
      std::uint32_t socket_buffer_bytes);

  BoundQueue() = default;
  // Binds queue `number` on `h` (copy mode, length, offload packets whole);
  // error texts end in a line feed. On failure the caller destroys what is
  // bound with release().
  std::expected<void, std::string> bind(nfq_handle* h, std::uint16_t number,
                                        std::uint32_t max_packets_in_queue,
                                        std::uint32_t packet_size);
  void release() noexcept;

  nfq_q_handle* qh_ = nullptr;
  QueueCounters counters_;
  // The queue's verdict messages; the sink's handle is set once bound.
  QueueVerdictSink verdict_sink_;
  VerdictBatch verdicts_{verdict_sink_};
  // The callback data: read by the queue thread, set before it starts and
  // cleared after it is joined.
  QueueContext context_{nullptr, &counters_, &verdicts_};
  std::uint16_t number_ = 0;
};

class NFQueue {
 public:
  NFQueue(const NFQueue&) = delete;
  NFQueue& operator=(const NFQueue&) = delete;
  // Closes the queues unless close() did so already.
  ~NFQueue();

  // Binds a second queue, `number`, on this queue's handle, so that one read
  // of the one socket returns the messages of both in the order the kernel
  // queued them; the socket's buffer grows to hold both queues' messages.
  // Before start(), at most once. Error texts end in a line feed; a failure
  // leaves the first queue as it was.
  std::expected<BoundQueue*, std::string> add_queue(std::uint16_t number,
                                                    std::uint32_t max_packets_in_queue,
                                                    std::uint32_t packet_size);
  // Unbinds the queue add_queue bound (none: nothing). Before start().
  void remove_added_queue() noexcept;
  BoundQueue* added_queue() const noexcept { return second_.get(); }

  // Starts the queue thread: it reads the socket's messages and gives each
  // packet of the first queue to `handler` and each of the added queue to
  // `added_handler` (both borrowed; they must outlive the thread; the second
  // is needed exactly when a queue was added), and calls their on_wake()
  // after each wake(). Packets queued before this wait in the kernel. Once. A
  // read error other than close()'s ends the process with status 1, naming
  // the first queue and the errno.
  // The thread is named "queue <number>", or "queue <first>+<added>" when
  // that fits the 15 characters of a name (else "q <first>+<added>").
  std::expected<void, std::string> start(PacketHandler& handler,
                                         PacketHandler* added_handler = nullptr);

  // Keeps the queue thread on `cpu` from now on. After start(). Error texts
  // end in a line feed.
  std::expected<void, std::string> pin_to_cpu(int cpu);

  // Makes the queue thread call its handlers' on_wake() soon: at once when it
  // waits for a message, after the packet in hand when it judges one.
  void wake() noexcept;

  // The first queue's.
  QueueCounters& counters() noexcept { return first_->counters(); }
  std::uint16_t number() const noexcept { return first_->number(); }

  // Stops and joins the queue thread (without a termination line), then
  // destroys the queue handles and closes the library handle; messages still
  // in the socket then get Verdict::drop. Idempotent.
  void close() noexcept;

 private:
  friend std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(
      std::uint16_t queue_id, std::uint32_t max_packets_in_queue, std::uint32_t packet_size,
      std::uint32_t socket_buffer_bytes);

  NFQueue() : first_(new BoundQueue) {}
  void run() noexcept;
  std::expected<void, std::string> set_socket_buffer(std::uint64_t bytes);

  nfq_handle* h_ = nullptr;
  std::int32_t fd_ = -1;                   // belongs to h
  std::uint32_t socket_buffer_bytes_ = 0;  // per queue
  std::unique_ptr<BoundQueue> first_;
  std::unique_ptr<BoundQueue> second_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // eventfd: wake() and close() make the loop's poll return
  std::thread thread_;
};

// Opens and binds queue `queue_id`: at most `max_packets_in_queue` packets
// wait in the kernel, each copied up to `packet_size` bytes, and the socket
// may hold `socket_buffer_bytes` of messages (SO_RCVBUFFORCE; the kernel
// doubles it for its bookkeeping). The queue thread starts with start().
// Error texts end in a line feed.
std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(std::uint16_t queue_id,
                                                                std::uint32_t max_packets_in_queue,
                                                                std::uint32_t packet_size,
                                                                std::uint32_t socket_buffer_bytes);

}  // namespace netfilter
