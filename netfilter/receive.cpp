#include "netfilter/receive.h"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace netfilter {

namespace {

// How long the accepts of a read may wait for the judging of the packets
// behind them: far more than a read's packets take with cheap rules, and a
// bound on what a packet's verdict waits when each packet takes long.
constexpr std::chrono::microseconds kLongestRunWait{50};

constexpr std::uint16_t kPacketMessageType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;

// How many packet messages one read returned, by their netlink headers; -1
// when the read ends in bytes that are no whole message.
int packet_messages(const char* data, std::size_t size) noexcept {
  int count = 0;
  std::size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return -1;
    if (header.nlmsg_type == kPacketMessageType) ++count;
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - at);
  }
  return at == size ? count : -1;
}

// Hands one read's messages to the library, which calls nf_callback for each
// packet, on the context of the queue it is for. A run of accepts may only
// grow past packets that were judged: a read whose packet the library does
// not hand over (a cut or unexpected message) ends the batching of every
// queue of the socket, after the runs before it go out.
void handle_read(nfq_handle* h, std::span<QueueContext* const> queues, char* data, std::size_t size,
                 bool cut) noexcept {
  bool batching = false;
  for (QueueContext* q : queues)
    batching = batching || (q->verdicts != nullptr && q->verdicts->batching());
  if (!batching) {
    nfq_handle_packet(h, data, static_cast<int>(size));
    return;
  }
  const auto stop_all = [queues](const char* why) {
    for (QueueContext* q : queues) {
      if (q->verdicts == nullptr) continue;
      q->verdicts->flush();
      q->verdicts->stop_batching(why);
    }
  };
  const auto received = [queues] {
    std::uint64_t n = 0;
    for (const QueueContext* q : queues) n += q->counters->received.get();
    return n;
  };
  const int expected = cut ? -1 : packet_messages(data, size);
  if (expected < 0 || expected > 1) stop_all("a read held a cut message or more than one packet");
  const std::uint64_t before = received();
  nfq_handle_packet(h, data, static_cast<int>(size));
  if (expected == 1 && received() == before) {
    stop_all("a packet message the library did not hand over");
  }
}

void flush(std::span<QueueContext* const> queues) noexcept {
  for (QueueContext* q : queues) {
    if (q->verdicts != nullptr) q->verdicts->flush();
  }
}

// Once per queue, when its batching has stopped: says why.
void say_if_stopped(std::span<QueueContext* const> queues, std::uint32_t& said) noexcept {
  for (std::size_t i = 0; i < queues.size() && i < 32; ++i) {
    QueueContext* queue = queues[i];
    if ((said & (1u << i)) != 0 || queue->verdicts == nullptr || queue->handler == nullptr)
      continue;
    const char* why = queue->verdicts->stopped_because();
    if (why == nullptr) continue;
    said |= 1u << i;
    char line[200];
    // The tag is an old function's name, kept: controllers and operators parse this text.
    std::snprintf(line, sizeof line,
                  "[handle_packets] From now on this queue gives every verdict on its own: %s",
                  why);
    queue->handler->note(line);
  }
}

// Whether any queue holds accepts that wait.
bool any_waiting(std::span<QueueContext* const> queues) noexcept {
  for (const QueueContext* q : queues) {
    if (q->verdicts != nullptr && q->verdicts->waiting() > 0) return true;
  }
  return false;
}

}  // namespace

std::int32_t receive_loop(nfq_handle* h, std::int32_t fd, LoopControl control,
                          std::span<QueueContext* const> queues, bool& stopped) noexcept {
  stopped = false;
  const std::unique_ptr<char[]> buffer(
      new (std::nothrow) char[kMessagesPerRead * kReceiveBufferBytes]);
  if (!buffer) return ENOMEM;
  iovec slots[kMessagesPerRead];
  mmsghdr messages[kMessagesPerRead];
  for (std::size_t i = 0; i < kMessagesPerRead; ++i) {
    slots[i] = {buffer.get() + i * kReceiveBufferBytes, kReceiveBufferBytes};
  }
  std::uint32_t said_stopped = 0;
  // Whether the socket may hold messages. After a read of a lone message
  // the next read would most likely find none, so the loop waits in poll
  // first (which returns at once when more came): a lone packet costs one
  // poll, one read and its verdict. After a read of several, more are most
  // likely on their way by the time they are judged, and the loop reads
  // again at once.
  bool may_hold_more = true;
  for (;;) {
    if (control.flag != nullptr && control.flag->load(std::memory_order_acquire)) {
      flush(queues);
      stopped = true;
      return 0;
    }
    if (!may_hold_more) {
      // Wait for a message, or for the eventfd.
      pollfd fds[2] = {{fd, POLLIN, 0}, {control.wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, control.wake_fd >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno != EINTR) return errno;
      if (ready <= 0) continue;
      if (control.wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t signals = 0;
        (void)!::read(control.wake_fd, &signals, sizeof signals);
        // A stop signal is no wake-up: the handler may be gone by then.
        const bool stopping =
            control.flag != nullptr && control.flag->load(std::memory_order_acquire);
        if (!stopping) {
          for (QueueContext* q : queues) {
            if (q->handler != nullptr) q->handler->on_wake();
          }
        }
      }
      // Readable, hung up or failed: the read tells which.
      may_hold_more = fds[0].revents != 0;
      continue;
    }
    for (std::size_t i = 0; i < kMessagesPerRead; ++i) {
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, messages, kMessagesPerRead, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      auto run_began = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        const std::size_t size = messages[i].msg_len;
        if (size == 0) {
          flush(queues);
          return EPIPE;
        }
        handle_read(h, queues, static_cast<char*>(slots[i].iov_base), size,
                    (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0);
        say_if_stopped(queues, said_stopped);
        // Slow rules: an accepted packet waits for the rest of its read only
        // so long.
        if (i + 1 < n && any_waiting(queues)) {
          const auto now = std::chrono::steady_clock::now();
          if (now - run_began > kLongestRunWait) {
            flush(queues);
            run_began = now;
          }
        }
      }
      // Whatever more is waiting comes with the next read; these packets'
      // accepts go out now, so that a packet never waits for later traffic.
      flush(queues);
      may_hold_more = n > 1;
      continue;
    }
    if (n == 0) return EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    may_hold_more = false;
  }
}

std::uint32_t captured_length(const nfgenmsg* nfmsg) noexcept {
  // The library hands the callback the message's body; its netlink header
  // stands right before it.
  const auto* nlh =
      reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(nfmsg) - NLMSG_HDRLEN);
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_CAP_LEN] == nullptr) return 0;
  // NLA_HDRLEN, without the macro's mask in int, which turns unsigned here.
  constexpr std::size_t kAttrHeaderBytes = sizeof(nlattr);
  static_assert(kAttrHeaderBytes % NLA_ALIGNTO == 0);
  if (attr[NFQA_CAP_LEN]->nla_len < kAttrHeaderBytes + sizeof(std::uint32_t)) return 0;
  std::uint32_t be = 0;
  std::memcpy(&be, reinterpret_cast<const char*>(attr[NFQA_CAP_LEN]) + kAttrHeaderBytes, sizeof be);
  return ntohl(be);
}

int nf_callback(nfq_q_handle* qh, nfgenmsg* nfmsg, nfq_data* nfa, void* data) noexcept {
  const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(nfa);
  // Cannot happen in copy-packet mode; without an id no verdict can be given.
  if (header == nullptr) return 0;
  unsigned char* payload = nullptr;
  const int length = nfq_get_payload(nfa, &payload);
  deliver(*static_cast<QueueContext*>(data), qh, ntohl(header->packet_id), payload, length,
          captured_length(nfmsg), nfq_get_skbinfo(nfa));
  return 0;
}

void deliver(QueueContext& queue, nfq_q_handle* qh, std::uint32_t packet_id, std::uint8_t* data,
             std::int32_t length, std::uint32_t full_length, std::uint32_t skb_info) noexcept {
  QueueCounters& counts = *queue.counters;
  counts.received.add();
  // No payload cannot happen in copy-packet mode, and no handler only while
  // the queue closes; the id is known, so the packet still gets its verdict.
  if (data == nullptr || length <= 0 || queue.handler == nullptr) {
    counts.dropped_other.add();
    if (queue.verdicts != nullptr) {
      queue.verdicts->give(packet_id, Verdict::drop);
    } else {
      (void)send_verdict(qh, packet_id, Verdict::drop, {});
    }
    return;
  }
  const packet::MutableBytes bytes(data, static_cast<std::size_t>(length));
  NFPacket p{packet::PacketView(bytes, packet::first_layer_of(bytes)), qh, packet_id,
             queue.verdicts};
  // The kernel names the full length only when the copy is shorter.
  if (full_length > static_cast<std::uint32_t>(length)) p.truncated_from = full_length;
  p.checksum_not_ready = (skb_info & NFQA_SKB_CSUMNOTREADY) != 0;
  p.checksum_not_verified = (skb_info & NFQA_SKB_CSUM_NOTVERIFIED) != 0;
  p.gso = (skb_info & NFQA_SKB_GSO) != 0;
  queue.handler->handle(p);
}

}  // namespace netfilter
