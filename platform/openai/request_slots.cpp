/*
 * Limits concurrent holders by numbered tickets: acquire draws a ticket and sleeps until its
 * number is served and a slot is free, and the Slot's destructor gives the slot back.
 */
#include "openai/request_slots.h"

#include <algorithm>

namespace platform::openai {

RequestSlots::RequestSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

RequestSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->release();
}

RequestSlots::Slot RequestSlots::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return ticket == serving_ && in_use_ < capacity_; });
  ++serving_;
  ++in_use_;
  // The next ticket may be able to go too.
  changed_.notify_all();
  return Slot(this);
}

void RequestSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  // Waiters share one condition variable but wait for different tickets, so waking a single one
  // could pick the wrong thread.
  changed_.notify_all();
}

std::size_t RequestSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t RequestSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

}  // namespace platform::openai
