#pragma once
// Messages between a process and its worker over one stream socket: each message is a list of
// byte strings (parts), sent as a little-endian u32 part count, a u64 length per part, then the
// parts' bytes. A reader states the most bytes it accepts, so a peer cannot make it allocate
// more.
//
// Thread safety: functions on one descriptor are used by one thread at a time; distinct
// descriptors are independent.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::workers {

using Message = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The peer closed the channel, broke the framing, or the deadline passed.
class ChannelError : public std::runtime_error {
 public:
  enum class Kind { closed, malformed, too_large, timed_out, interrupted, failed };
  ChannelError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sends `parts` as one message. With a deadline the descriptor must be non-blocking, and
// `keep_going` (when given) is asked every few milliseconds whether to go on. Never raises
// SIGPIPE.
void send_message(int fd, const std::vector<std::string_view>& parts,
                  std::optional<Clock::time_point> deadline = std::nullopt,
                  bool (*keep_going)(const void*) = nullptr, const void* context = nullptr);

// Receives one message of at most `max_bytes` in all (parts and framing). Throws ChannelError
// with Kind::closed when the peer closed the channel before a message began.
Message receive_message(int fd, std::size_t max_bytes,
                        std::optional<Clock::time_point> deadline = std::nullopt,
                        bool (*keep_going)(const void*) = nullptr, const void* context = nullptr);

}  // namespace platform::workers
