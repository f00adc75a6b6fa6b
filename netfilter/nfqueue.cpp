#include "netfilter/nfqueue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "netfilter/receive.h"
#include "netfilter/registry.h"

namespace netfilter {
namespace {

// The call's result, with `err` = errno as the call left it (zeroed before).
template <class Call>
auto with_errno(int& err, Call call) {
  errno = 0;
  auto result = call();
  err = errno;
  return result;
}

// `message` with its "%v" replaced by the text of `err`, "<nil>" for 0.
std::string error_text(std::string_view message, int err) {
  char buf[256];
  const std::string_view described = err == 0 ? "<nil>" : strerror_r(err, buf, sizeof buf);
  const std::size_t at = message.find("%v");
  std::string out(message.substr(0, at));
  out += described;
  out += message.substr(at + 2);
  return out;
}

std::uint32_t clock_key() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                  static_cast<std::uint64_t>(now.tv_nsec);
  return static_cast<std::uint32_t>(ns);
}

}  // namespace

std::expected<std::unique_ptr<NFQueue>, std::string> NewNFQueue(std::uint16_t queueId,
                                                                std::uint32_t maxPacketsInQueue,
                                                                std::uint32_t packetSize) {
  std::unique_ptr<NFQueue> q(new NFQueue());
  q->number = queueId;
  // Close releases exactly what the queue holds so far, in the order a failed
  // creation must: queue handle, library handle, registry entry.
  auto fail = [&q](std::string_view message, int err) {
    q->Close();
    return std::unexpected(error_text(message, err));
  };
  int err = 0;

  q->h = with_errno(err, [] { return nfq_open(); });
  if (err != 0 || q->h == nullptr) return fail("Error opening NFQueue handle: %v\n", err);

  int r = with_errno(err, [&] { return nfq_unbind_pf(q->h, AF_INET); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET protocol family: %v\n", err);
  }
  r = with_errno(err, [&] { return nfq_unbind_pf(q->h, AF_INET6); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET6 protocol family: %v\n", err);
  }
  r = with_errno(err, [&] { return nfq_bind_pf(q->h, AF_INET); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET protocol family: %v\n", err);
  r = with_errno(err, [&] { return nfq_bind_pf(q->h, AF_INET6); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET6 protocol family: %v\n", err);

  // Registered before the queue number is bound, so that the first message
  // already finds its channel.
  q->idx = register_queue(clock_key(), {&q->packets, &q->verdict_mu, &q->counters});
  q->registered = true;

  q->qh = with_errno(err, [&] { return CreateQueue(q->h, queueId, q->idx); });
  if (err != 0 || q->qh == nullptr) return fail("Error binding to queue: %v\n", err);

  r = with_errno(err, [&] { return nfq_set_queue_maxlen(q->qh, maxPacketsInQueue); });
  if (err != 0 || r < 0) return fail("Unable to set max packets in queue: %v\n", err);

  if (nfq_set_mode(q->qh, NFQNL_COPY_PACKET, packetSize) < 0) {
    return fail("Unable to set packets copy mode: %v\n", 0);
  }

  // Offload super-packets (TSO/GSO/GRO, up to 64 KiB and beyond) are then
  // queued whole, as one packet, instead of being split into segments right
  // before queueing and arriving back to back. A kernel without the flag
  // still serves the queue, with the segments.
  if (nfq_set_queue_flags(q->qh, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      common::log_line(
          "[NewNFQueue] The kernel refused to queue offload packets whole; "
          "they are split into segments before queueing");
    }
  }

  q->fd = with_errno(err, [&] { return nfq_fd(q->h); });
  if (err != 0) return fail("Unable to get queue file-descriptor. %v\n", err);

  q->wake_fd = with_errno(err, [] { return ::eventfd(0, EFD_CLOEXEC); });
  if (q->wake_fd < 0) return fail("Unable to create the receive loop's wake-up: %v\n", err);

  try {
    q->receiver = std::thread([queue = q.get()] { queue->run(); });
  } catch (const std::system_error& e) {
    return fail("Unable to start the receive thread: %v\n", e.code().value());
  }
  return q;
}

NFQueue::~NFQueue() { Close(); }

void NFQueue::Close() noexcept {
  if (receiver.joinable()) {
    stopping.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);  // ends the loop's poll
    receiver.join();
  }
  if (wake_fd >= 0) {
    ::close(wake_fd);
    wake_fd = -1;
  }
  if (qh != nullptr) {
    nfq_destroy_queue(qh);
    qh = nullptr;
  }
  if (h != nullptr) {
    nfq_close(h);
    h = nullptr;
    fd = -1;
  }
  if (registered) {
    unregister_queue(idx);
    registered = false;
  }
}

void NFQueue::run() noexcept {
  bool stopped = false;
  const std::int32_t err = receive_loop(h, fd, {&stopping, wake_fd}, stopped);
  if (stopped || err == 0) return;
  char line[80];
  const int n = std::snprintf(line, sizeof line,
                              "Terminating, unable to receive packet due to errno=%d\n", err);
  if (n > 0) common::write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(n)));
}

nfq_q_handle* CreateQueue(nfq_handle* h, std::uint16_t queue, std::uint32_t idx) {
  return nfq_create_queue(h, queue, &nf_callback,
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(idx)));
}

}  // namespace netfilter
