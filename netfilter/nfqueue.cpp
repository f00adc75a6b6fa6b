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

std::expected<void, std::string> BoundQueue::bind(nfq_handle* h, std::uint16_t number,
                                                  std::uint32_t max_packets_in_queue,
                                                  std::uint32_t packet_size) {
  number_ = number;
  int err = 0;
  // Until start(), the context has no handler: a message that close() still
  // finds in the socket gets Verdict::drop.
  qh_ = with_errno(err, [&] { return nfq_create_queue(h, number, &nf_callback, &context_); });
  if (err != 0 || qh_ == nullptr)
    return std::unexpected(error_text("Error binding to queue: ", err));
  verdict_sink_.qh = qh_;

  const int r = with_errno(err, [&] { return nfq_set_queue_maxlen(qh_, max_packets_in_queue); });
  if (err != 0 || r < 0) {
    return std::unexpected(error_text("Unable to set max packets in queue: ", err));
  }
  if (nfq_set_mode(qh_, NFQNL_COPY_PACKET, packet_size) < 0) {
    return std::unexpected(error_text("Unable to set packets copy mode: ", 0));
  }
  // Offload super-packets (TSO/GSO/GRO, up to 64 KiB and beyond) are then
  // queued whole, as one packet, instead of being split into segments right
  // before queueing and arriving back to back. A kernel without the flag
  // still serves the queue, with the segments.
  if (nfq_set_queue_flags(qh_, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO) < 0) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      // The tag is an old function's name, kept: controllers and operators parse this text.
      common::log_line(
          "[NewNFQueue] The kernel refused to queue offload packets whole; "
          "they are split into segments before queueing");
    }
  }
  return {};
}

void BoundQueue::release() noexcept {
  context_.handler = nullptr;
  if (qh_ != nullptr) {
    nfq_destroy_queue(qh_);
    qh_ = nullptr;
    verdict_sink_.qh = nullptr;
  }
}

std::expected<std::unique_ptr<NFQueue>, std::string> open_queue(std::uint16_t queue_id,
                                                                std::uint32_t max_packets_in_queue,
                                                                std::uint32_t packet_size,
                                                                std::uint32_t socket_buffer_bytes) {
  std::unique_ptr<NFQueue> q(new NFQueue());
  q->first_->number_ = queue_id;
  q->socket_buffer_bytes_ = socket_buffer_bytes;
  // close() releases exactly what the queue holds so far, in the order a failed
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

  if (auto bound = q->first_->bind(q->h_, queue_id, max_packets_in_queue, packet_size); !bound) {
    q->close();
    return std::unexpected(bound.error());
  }

  q->fd_ = with_errno(err, [&] { return nfq_fd(q->h_); });
  if (err != 0) return fail("Unable to get queue file-descriptor. ", err);

  if (auto set = q->set_socket_buffer(socket_buffer_bytes); !set) {
    q->close();
    return std::unexpected(set.error());
  }
  // An overrun then only loses messages (the kernel counts them as
  // user_dropped) instead of also failing the next read with ENOBUFS.
  const int one = 1;
  (void)::setsockopt(q->fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  q->wake_fd_ = with_errno(err, [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (q->wake_fd_ < 0) return fail("Unable to create the queue thread's wake-up: ", err);
  return q;
}

std::expected<void, std::string> NFQueue::set_socket_buffer(std::uint64_t bytes) {
  // Every packet the kernel queues hold must fit the socket as well: a
  // message that does not is lost (user_dropped) while its slot was free.
  // SO_RCVBUFFORCE passes the system's rmem_max (the caller has
  // CAP_NET_ADMIN, or it could not have bound the queue).
  const int rcvbuf = static_cast<int>(std::min<std::uint64_t>(bytes, INT32_MAX / 2));
  int err = 0;
  const int r = with_errno(
      err, [&] { return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf); });
  if (r < 0) return std::unexpected(error_text("Unable to set the socket's receive buffer: ", err));
  return {};
}

std::expected<BoundQueue*, std::string> NFQueue::add_queue(std::uint16_t number,
                                                           std::uint32_t max_packets_in_queue,
                                                           std::uint32_t packet_size) {
  if (thread_.joinable() || h_ == nullptr || second_ != nullptr) {
    return std::unexpected(
        std::string("A queue is added only once, before the queue thread starts\n"));
  }
  std::unique_ptr<BoundQueue> added(new BoundQueue);
  if (auto bound = added->bind(h_, number, max_packets_in_queue, packet_size); !bound) {
    added->release();
    return std::unexpected(bound.error());
  }
  if (auto set = set_socket_buffer(2 * std::uint64_t{socket_buffer_bytes_}); !set) {
    added->release();
    return std::unexpected(set.error());
  }
  second_ = std::move(added);
  return second_.get();
}

void NFQueue::remove_added_queue() noexcept {
  if (second_ == nullptr || thread_.joinable()) return;
  second_->release();
  second_.reset();
  (void)set_socket_buffer(socket_buffer_bytes_);
}

std::expected<void, std::string> NFQueue::start(PacketHandler& handler,
                                                PacketHandler* added_handler) {
  if (thread_.joinable() || first_->qh_ == nullptr) {
    return std::unexpected(std::string("The queue thread runs already, or the queue is closed\n"));
  }
  if ((second_ != nullptr) != (added_handler != nullptr)) {
    return std::unexpected(std::string("An added queue needs a handler of its own, and only it\n"));
  }
  first_->context_.handler = &handler;
  if (second_ != nullptr) second_->context_.handler = added_handler;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    first_->context_.handler = nullptr;
    if (second_ != nullptr) second_->context_.handler = nullptr;
    return std::unexpected(error_text("Unable to start the queue thread: ", e.code().value()));
  }
  char name[32];
  const unsigned first = first_->number_;
  if (second_ == nullptr) {
    std::snprintf(name, sizeof name, "queue %u", first);
  } else if (std::snprintf(name, sizeof name, "queue %u+%u", first,
                           static_cast<unsigned>(second_->number_)) > 15) {
    std::snprintf(name, sizeof name, "q %u+%u", first, static_cast<unsigned>(second_->number_));
  }
  name[15] = '\0';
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
                                          std::to_string(number()) + " to CPU " +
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
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (second_ != nullptr) second_->release();
  first_->release();
  if (h_ != nullptr) {
    nfq_close(h_);
    h_ = nullptr;
    fd_ = -1;
  }
}

void NFQueue::run() noexcept {
  first_->context_.handler->on_start(fd_);
  if (second_ != nullptr) second_->context_.handler->on_start(fd_);
  QueueContext* const queues[2] = {&first_->context_,
                                   second_ != nullptr ? &second_->context_ : nullptr};
  bool stopped = false;
  const std::int32_t err = receive_loop(h_, fd_, {&stopping_, wake_fd_},
                                        std::span(queues, second_ != nullptr ? 2 : 1), stopped);
  if (stopped) return;
  // Nobody would read this queue any more, and its traffic would stop for
  // good: end the process, so that the controller starts a new worker.
  char described[128];
  char line[256];
  const int n = std::snprintf(
      line, sizeof line, "Terminating, unable to receive packet due to errno=%d (queue %u: %s)\n",
      err, static_cast<unsigned>(number()), strerror_r(err, described, sizeof described));
  if (n > 0) {
    common::write_all(STDERR_FILENO, std::string_view(line, std::min(static_cast<std::size_t>(n),
                                                                     sizeof line - 1)));
  }
  ::_exit(1);
}

}  // namespace netfilter
