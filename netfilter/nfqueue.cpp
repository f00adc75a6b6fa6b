#include "netfilter/nfqueue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netlink.h>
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

std::expected<std::unique_ptr<NFQueue>, std::string> NewNFQueue(std::uint16_t queueId,
                                                                std::uint32_t maxPacketsInQueue,
                                                                std::uint32_t packetSize,
                                                                std::uint32_t socketBufferBytes) {
  std::unique_ptr<NFQueue> q(new NFQueue());
  q->number = queueId;
  // Close releases exactly what the queue holds so far, in the order a failed
  // creation must: queue handle, library handle.
  auto fail = [&q](std::string_view message, int err) {
    q->Close();
    return std::unexpected(error_text(message, err));
  };
  int err = 0;

  q->h = with_errno(err, [] { return nfq_open(); });
  if (err != 0 || q->h == nullptr) return fail("Error opening NFQueue handle: ", err);

  int r = with_errno(err, [&] { return nfq_unbind_pf(q->h, AF_INET); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET protocol family: ", err);
  }
  r = with_errno(err, [&] { return nfq_unbind_pf(q->h, AF_INET6); });
  if (err != 0 || r < 0) {
    return fail("Error unbinding existing NFQ handler from AF_INET6 protocol family: ", err);
  }
  r = with_errno(err, [&] { return nfq_bind_pf(q->h, AF_INET); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET protocol family: ", err);
  r = with_errno(err, [&] { return nfq_bind_pf(q->h, AF_INET6); });
  if (err != 0 || r < 0) return fail("Error binding to AF_INET6 protocol family: ", err);

  // Until Start, the context has no handler: a message that Close still finds
  // in the socket gets Verdict::drop.
  q->qh =
      with_errno(err, [&] { return nfq_create_queue(q->h, queueId, &nf_callback, &q->context); });
  if (err != 0 || q->qh == nullptr) return fail("Error binding to queue: ", err);

  r = with_errno(err, [&] { return nfq_set_queue_maxlen(q->qh, maxPacketsInQueue); });
  if (err != 0 || r < 0) return fail("Unable to set max packets in queue: ", err);

  if (nfq_set_mode(q->qh, NFQNL_COPY_PACKET, packetSize) < 0) {
    return fail("Unable to set packets copy mode: ", 0);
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
  if (err != 0) return fail("Unable to get queue file-descriptor. ", err);

  // Every packet the kernel queue holds must fit the socket as well: a
  // message that does not is lost (user_dropped) while its slot was free.
  // SO_RCVBUFFORCE passes the system's rmem_max (the caller has
  // CAP_NET_ADMIN, or it could not have bound the queue).
  const int rcvbuf = static_cast<int>(std::min<std::uint32_t>(socketBufferBytes, INT32_MAX / 2));
  r = with_errno(
      err, [&] { return ::setsockopt(q->fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf); });
  if (r < 0) return fail("Unable to set the socket's receive buffer: ", err);
  // An overrun then only loses messages (the kernel counts them as
  // user_dropped) instead of also failing the next read with ENOBUFS.
  const int one = 1;
  (void)::setsockopt(q->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  q->wake_fd = with_errno(err, [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (q->wake_fd < 0) return fail("Unable to create the queue thread's wake-up: ", err);
  return q;
}

std::expected<void, std::string> NFQueue::Start(PacketHandler& handler) {
  if (thread.joinable() || qh == nullptr) {
    return std::unexpected(std::string("The queue thread runs already, or the queue is closed\n"));
  }
  context.handler = &handler;
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    context.handler = nullptr;
    return std::unexpected(error_text("Unable to start the queue thread: ", e.code().value()));
  }
  return {};
}

void NFQueue::Wake() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

NFQueue::~NFQueue() { Close(); }

void NFQueue::Close() noexcept {
  if (thread.joinable()) {
    stopping.store(true, std::memory_order_release);
    Wake();  // ends the loop's poll
    thread.join();
  }
  context.handler = nullptr;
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
}

void NFQueue::run() noexcept {
  context.handler->Begin();
  bool stopped = false;
  const std::int32_t err = receive_loop(h, fd, {&stopping, wake_fd, context.handler}, stopped);
  if (stopped) return;
  // Nobody would read this queue any more, and its traffic would stop for
  // good: end the process, so that the controller starts a new worker.
  char described[128];
  char line[256];
  const int n = std::snprintf(
      line, sizeof line, "Terminating, unable to receive packet due to errno=%d (queue %u: %s)\n",
      err, static_cast<unsigned>(number), strerror_r(err, described, sizeof described));
  if (n > 0) {
    common::write_all(STDERR_FILENO, std::string_view(line, std::min(static_cast<std::size_t>(n),
                                                                     sizeof line - 1)));
  }
  ::_exit(1);
}

}  // namespace netfilter
