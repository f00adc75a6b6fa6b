#include "netfilter/nfqueue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "netfilter/receive.h"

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

// `message`, the text of `err` and a line feed. An error of 0 (a call that
// failed without setting errno) reads "<nil>".
std::string error_text(std::string_view message, int err) {
  char buf[256];
  std::string out(message);
  out += err == 0 ? "<nil>" : strerror_r(err, buf, sizeof buf);
  out += '\n';
  return out;
}

}  // namespace

std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(std::uint16_t queue_id,
                                                                std::uint32_t max_packets_in_queue,
                                                                std::uint32_t packet_size,
                                                                std::uint32_t socket_buffer_bytes) {
  std::unique_ptr<NFQueue> q(new NFQueue());
  q->number_ = queue_id;
  // Close releases exactly what the queue holds so far, in the order a failed
  // creation must: queue handle, library handle.
  auto fail = [&q](std::string_view message, int err) {
    q->close();
    return std::unexpected(error_text(message, err));
  };
  int err = 0;

  q->h_ = with_errno(err, [] { return nfq_open(); });
  if (err != 0 || q->h_ == nullptr) return fail("Error opening NFQueue handle: ", err);

  int r = with_errno(err, [&] { return nfq_unbind_pf(q->h_, AF_INET); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET protocol family: ", err);
  }
  r = with_errno(err, [&] { return nfq_unbind_pf(q->h_, AF_INET6); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET6 protocol family: ", err);
  }
  r = with_errno(err, [&] { return nfq_bind_pf(q->h_, AF_INET); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET protocol family: ", err);
  r = with_errno(err, [&] { return nfq_bind_pf(q->h_, AF_INET6); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET6 protocol family: ", err);

  // Until Start, the context has no handler: a message that Close still finds
  // in the socket gets Verdict::drop.
  q->qh_ = with_errno(
      err, [&] { return nfq_create_queue(q->h_, queue_id, &nf_callback, &q->context_); });
  if (err != 0 || q->qh_ == nullptr) return fail("Error binding to queue: ", err);
  q->verdict_sink_.qh = q->qh_;

  r = with_errno(err, [&] { return nfq_set_queue_maxlen(q->qh_, max_packets_in_queue); });
  if (err != 0 || r < 0) return fail("Unable to set max packets in queue: ", err);

  if (nfq_set_mode(q->qh_, NFQNL_COPY_PACKET, packet_size) < 0) {
    return fail("Unable to set packets copy mode: ", 0);
  }

  // Offload super-packets (TSO/GSO/GRO, up to 64 KiB and beyond) are then
  // queued whole, as one packet, instead of being split into segments right
  // before queueing and arriving back to back. A kernel without the flag
  // still serves the queue, with the segments.
  if (nfq_set_queue_flags(q->qh_, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      common::log_line(
          "[NewNFQueue] The kernel refused to queue offload packets whole; "
          "they are split into segments before queueing");
    }
  }

  q->fd_ = with_errno(err, [&] { return nfq_fd(q->h_); });
  if (err != 0) return fail("Unable to get queue file-descriptor. ", err);

  // Every packet the kernel queue holds must fit the socket as well: a
  // message that does not is lost (user_dropped) while its slot was free.
  // SO_RCVBUFFORCE passes the system's rmem_max (the caller has
  // CAP_NET_ADMIN, or it could not have bound the queue).
  const int rcvbuf = static_cast<int>(std::min<std::uint32_t>(socket_buffer_bytes, INT32_MAX / 2));
  r = with_errno(err, [&] {
    return ::setsockopt(q->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  });
  if (r < 0) return fail("Unable to set the socket's receive buffer: ", err);
  // An overrun then only loses messages (the kernel counts them as
  // user_dropped) instead of also failing the next read with ENOBUFS.
  const int one = 1;
  (void)::setsockopt(q->fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  q->wake_fd_ = with_errno(err, [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (q->wake_fd_ < 0) return fail("Unable to create the queue thread's wake-up: ", err);
  return q;
}

std::expected<void, std::string> NFQueue::start(PacketHandler& handler) {
  if (thread_.joinable() || qh_ == nullptr) {
    return std::unexpected(std::string("The queue thread runs already, or the queue is closed\n"));
  }
  context_.handler = &handler;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    context_.handler = nullptr;
    return std::unexpected(error_text("Unable to start the queue thread: ", e.code().value()));
  }
  char name[16];
  std::snprintf(name, sizeof name, "queue %u", static_cast<unsigned>(number_));
  (void)::pthread_setname_np(thread_.native_handle(), name);
  return {};
}

std::expected<void, std::string> NFQueue::pin_to_cpu(int cpu) {
  if (!thread_.joinable() || cpu < 0 || cpu >= CPU_SETSIZE) {
    return std::unexpected(error_text("Unable to pin the queue thread: ", EINVAL));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  const int err = ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
  if (err != 0) {
    return std::unexpected(error_text("Unable to pin the thread of queue " +
                                          std::to_string(number_) + " to CPU " +
                                          std::to_string(cpu) + ": ",
                                      err));
  }
  return {};
}

void NFQueue::wake() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

NFQueue::~NFQueue() { close(); }

void NFQueue::close() noexcept {
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    wake();  // ends the loop's poll
    thread_.join();
  }
  context_.handler = nullptr;
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (qh_ != nullptr) {
    nfq_destroy_queue(qh_);
    qh_ = nullptr;
    verdict_sink_.qh = nullptr;
  }
  if (h_ != nullptr) {
    nfq_close(h_);
    h_ = nullptr;
    fd_ = -1;
  }
}

void NFQueue::run() noexcept {
  context_.handler->on_start();
  bool stopped = false;
  const std::int32_t err =
      receive_loop(h_, fd_, {&stopping_, wake_fd_, context_.handler}, &context_, stopped);
  if (stopped) return;
  // Nobody would read this queue any more, and its traffic would stop for
  // good: end the process, so that the controller starts a new worker.
  char described[128];
  char line[256];
  const int n = std::snprintf(
      line, sizeof line, "Terminating, unable to receive packet due to errno=%d (queue %u: %s)\n",
      err, static_cast<unsigned>(number_), strerror_r(err, described, sizeof described));
  if (n > 0) {
    common::write_all(STDERR_FILENO, std::string_view(line, std::min(static_cast<std::size_t>(n),
                                                                     sizeof line - 1)));
  }
  ::_exit(1);
}

}  // namespace netfilter
