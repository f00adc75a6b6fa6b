// chan.h
// Hand-over points of capacity zero (rendezvous channels) and a wait on two of
// them at once. A channel never holds a value: a value moves only from a
// sender straight to a receiver that is waiting at that moment.
//   try_send: never waits; succeeds only while a receiver waits right now.
//   send:     waits until a receiver takes the value (or the channel closes).
//   recv / select: wait for a value (or a close); select takes from whichever
//             of two channels delivers first, picking at random when both are
//             ready at once.
// Any thread may send; each channel has at most one receiver at a time.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace common {

namespace detail {

// One wait of one receiver. The receiver parks on `state`; the sender that
// claims it moves its value into the receiver's slot and then publishes which
// channel delivered.
class Waiter {
 public:
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kClaimed = 1;  // a sender is filling the slot
  static constexpr std::uint32_t kDone = 2;     // kDone + channel index

  // Called by the owning thread before it registers for a new wait.
  void reset() noexcept { state_.store(kWaiting, std::memory_order_relaxed); }

  bool try_claim() noexcept {
    std::uint32_t expected = kWaiting;
    return state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }
  void publish(int index) noexcept {
    state_.store(kDone + static_cast<std::uint32_t>(index), std::memory_order_release);
    if (parked_.load(std::memory_order_seq_cst)) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
    }
  }
  // Blocks until a sender (or a close) has published; returns the index.
  int wait() noexcept {
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_acquire);
      if (s >= kDone) return static_cast<int>(s - kDone);
      parked_.store(true, std::memory_order_seq_cst);
      s = state_.load(std::memory_order_seq_cst);
      if (s < kDone) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, s,
                  nullptr, nullptr, 0);
      }
      parked_.store(false, std::memory_order_relaxed);
    }
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kWaiting};
  std::atomic<bool> parked_{false};
};

// A receiver's waiter outlives each wait: a sender may still be inside
// publish() (the wake-up) when the receiver has already returned.
inline Waiter& this_thread_waiter() noexcept {
  thread_local Waiter waiter;
  return waiter;
}

inline unsigned next_random_bit() noexcept {
  thread_local std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(
                                                   reinterpret_cast<std::uintptr_t>(&x));
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x & 1u;
}

}  // namespace detail

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands `value` over if a receiver is waiting right now; on failure `value`
  // is left untouched and still belongs to the caller.
  bool try_send(T& value) {
    detail::Waiter* w = nullptr;
    int index = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_ || receiver_ == nullptr) return false;
      if (!receiver_->try_claim()) return false;  // it is being served elsewhere
      receiver_slot_->emplace(std::move(value));
      w = receiver_;
      index = receiver_index_;
      receiver_ = nullptr;
      receiver_slot_ = nullptr;
    }
    w->publish(index);
    return true;
  }

  // Waits until a receiver has taken the value. False when the channel is or
  // becomes closed first.
  bool send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (receiver_ != nullptr && receiver_->try_claim()) {
      receiver_slot_->emplace(std::move(value));
      detail::Waiter* w = std::exchange(receiver_, nullptr);
      const int index = receiver_index_;
      receiver_slot_ = nullptr;
      lock.unlock();
      w->publish(index);
      return true;
    }
    PendingSend node{&value};
    *senders_tail_ = &node;
    senders_tail_ = &node.next;
    cv_.wait(lock, [&] { return node.done || closed_; });
    if (node.done) return true;
    unlink(&node);
    return false;
  }

  // Wakes a waiting receiver and every waiting sender; later operations fail.
  void close() {
    detail::Waiter* w = nullptr;
    int index = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (receiver_ != nullptr && receiver_->try_claim()) {
        w = receiver_;
        index = receiver_index_;
      }
      receiver_ = nullptr;
      receiver_slot_ = nullptr;
    }
    cv_.notify_all();
    if (w != nullptr) w->publish(index);
  }

  // Waits for a value; false when the channel is closed.
  bool recv(std::optional<T>& out);

 private:
  template <class A, class B>
  friend int select(Chan<A>&, std::optional<A>&, Chan<B>&, std::optional<B>&);

  struct PendingSend {
    T* value;
    PendingSend* next = nullptr;
    bool done = false;
  };

  // Caller holds mu_. Takes the oldest pending sender's value.
  bool take_pending(std::optional<T>& out) {
    PendingSend* node = senders_head_;
    if (node == nullptr) return false;
    out.emplace(std::move(*node->value));
    unlink(node);
    node->done = true;
    cv_.notify_all();
    return true;
  }

  void unlink(PendingSend* node) {
    for (PendingSend** p = &senders_head_; *p != nullptr; p = &(*p)->next) {
      if (*p == node) {
        *p = node->next;
        if (senders_tail_ == &node->next) senders_tail_ = p;
        return;
      }
    }
  }

  // Immediate readiness under the lock: 1 = took a value, 0 = closed, -1 = none.
  int poll(std::optional<T>& out) {
    if (take_pending(out)) return 1;
    if (closed_) return 0;
    return -1;
  }

  std::mutex mu_;
  std::condition_variable cv_;              // senders waiting in send()
  bool closed_ = false;                     // guarded by mu_
  detail::Waiter* receiver_ = nullptr;      // guarded by mu_
  std::optional<T>* receiver_slot_ = nullptr;  // guarded by mu_
  int receiver_index_ = 0;                  // guarded by mu_
  PendingSend* senders_head_ = nullptr;     // guarded by mu_
  PendingSend** senders_tail_ = &senders_head_;  // guarded by mu_
};

// Waits on both channels at once. Returns 0 or 1: the channel that delivered
// or that is closed (its slot then stays empty). When both are ready, each is
// taken with equal chance.
template <class A, class B>
int select(Chan<A>& a, std::optional<A>& va, Chan<B>& b, std::optional<B>& vb) {
  va.reset();
  vb.reset();
  // Fast path: a sender already waits, or a channel is closed.
  const bool b_first = detail::next_random_bit() != 0;
  for (int round = 0; round < 2; ++round) {
    if ((round == 0) != b_first) {
      std::lock_guard lock(a.mu_);
      if (a.poll(va) >= 0) return 0;
    } else {
      std::lock_guard lock(b.mu_);
      if (b.poll(vb) >= 0) return 1;
    }
  }

  detail::Waiter& waiter = detail::this_thread_waiter();
  waiter.reset();
  {
    std::lock_guard lock(a.mu_);
    if (a.poll(va) >= 0) return 0;
    a.receiver_ = &waiter;
    a.receiver_slot_ = &va;
    a.receiver_index_ = 0;
  }
  bool registered_b = false;
  {
    std::lock_guard lock(b.mu_);
    if (b.senders_head_ != nullptr || b.closed_) {
      // b is ready; serve it ourselves unless a's sender has claimed us already.
      if (waiter.try_claim()) {
        b.poll(vb);
        waiter.publish(1);
      }
    } else {
      b.receiver_ = &waiter;
      b.receiver_slot_ = &vb;
      b.receiver_index_ = 1;
      registered_b = true;
    }
  }
  const int index = waiter.wait();
  // Unregister from the channel that did not deliver.
  if (index != 0) {
    std::lock_guard lock(a.mu_);
    if (a.receiver_ == &waiter) {
      a.receiver_ = nullptr;
      a.receiver_slot_ = nullptr;
    }
  }
  if (index != 1 && registered_b) {
    std::lock_guard lock(b.mu_);
    if (b.receiver_ == &waiter) {
      b.receiver_ = nullptr;
      b.receiver_slot_ = nullptr;
    }
  }
  return index;
}

template <class T>
bool Chan<T>::recv(std::optional<T>& out) {
  out.reset();
  detail::Waiter& waiter = detail::this_thread_waiter();
  waiter.reset();
  {
    std::lock_guard lock(mu_);
    const int r = poll(out);
    if (r >= 0) return r == 1;
    receiver_ = &waiter;
    receiver_slot_ = &out;
    receiver_index_ = 0;
  }
  waiter.wait();
  return out.has_value();
}

}  // namespace common
