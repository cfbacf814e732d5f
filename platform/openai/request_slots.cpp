/*
 * Keeps the line with numbered tickets: a caller draws the next number and sleeps until serving_
 * reaches it and a slot is free. Taking a slot advances serving_, while destroying the Slot only
 * lowers in_use_. One mutex guards all the counters.
 */
#include "openai/request_slots.h"

#include <algorithm>

namespace platform::openai {

RequestSlots::RequestSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

RequestSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->release();
}

std::optional<RequestSlots::Slot> RequestSlots::acquire(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  const bool turn =
      changed_.wait(lock, stop, [&] { return ticket == serving_ && in_use_ < capacity_; });
  if (!turn) {
    // Giving up: the callers behind this one must not wait for its turn.
    if (ticket == serving_) {
      ++serving_;
      skip_abandoned();
    } else {
      // With serving_ at 3, ticket 5 giving up is only noted; once ticket 4 is served,
      // skip_abandoned() moves serving_ from 5 to 6.
      abandoned_.insert(ticket);
    }
    changed_.notify_all();
    return std::nullopt;
  }
  ++serving_;
  skip_abandoned();
  ++in_use_;
  // The next ticket may be able to go too.
  changed_.notify_all();
  return Slot(this);
}

void RequestSlots::skip_abandoned() {
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

void RequestSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  // Wakes all waiters, because only the one holding the ticket serving_ can proceed.
  changed_.notify_all();
}

std::size_t RequestSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t RequestSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_) - abandoned_.size();
}

}  // namespace platform::openai
