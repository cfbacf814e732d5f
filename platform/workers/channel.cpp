/*
 * Moves length-prefixed messages over a socket, coping with partial transfers in both directions.
 * Sending and receiving try the system call first and turn to Wait only when the socket would
 * block; Wait then polls until the socket is ready, the deadline passes or the caller says stop.
 * On a blocking descriptor the call itself would sleep, and neither deadline nor keep_going would
 * be consulted. An exception can leave a message half transferred, after which the stream no
 * longer stands at a message boundary.
 */
#include "workers/channel.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform::workers {
namespace {

// The longest single poll when there is a deadline or a keep_going, and so about how long a
// request to stop can go unnoticed.
constexpr auto SLICE = std::chrono::milliseconds(50);
// Caps what the count alone can make the receiver allocate for the length table: 8 bytes a part,
// so 8 MiB.
constexpr std::uint32_t MAX_PARTS = 1u << 20;

struct Wait {
  std::optional<Clock::time_point> deadline;
  bool (*keep_going)(const void*);
  const void* context;

  // Waits until `fd` is ready for `events`; throws at the deadline or when told to stop.
  void until_ready(int fd, short events) const {
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          throw ChannelError(ChannelError::Kind::timed_out, "the deadline passed");
        }
        // Rounded up, since 0.3 ms cut to 0 would make poll return at once and the loop spin until
        // the deadline.
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, SLICE))
                .count());
      } else if (keep_going) {
        timeout_ms = static_cast<int>(SLICE.count());
      }
      if (keep_going && !keep_going(context)) {
        throw ChannelError(ChannelError::Kind::interrupted, "interrupted");
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, timeout_ms);
      if (n < 0) {
        // Going round again recomputes the time left, so signals do not stretch the deadline.
        if (errno == EINTR) continue;
        throw ChannelError(ChannelError::Kind::failed, std::string("poll: ") + strerror(errno));
      }
      if (n > 0) return;  // ready, or hung up / in error: the next read or write tells
    }
  }
};

// Reads exactly `size` bytes; false when the peer closed the channel before the first of them
// and `eof_ok` is set.
bool read_all(int fd, char* data, std::size_t size, const Wait& wait, bool eof_ok) {
  // Kept to tell a close before the first byte from one partway through.
  const std::size_t wanted = size;
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      if (eof_ok && size == wanted) return false;
      throw ChannelError(ChannelError::Kind::closed, "the peer closed the channel mid-message");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait.until_ready(fd, POLLIN);
      continue;
    }
    if (errno == ECONNRESET) {
      throw ChannelError(ChannelError::Kind::closed, "the peer closed the channel");
    }
    throw ChannelError(ChannelError::Kind::failed, std::string("recv: ") + strerror(errno));
  }
  return true;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  // Without the cast to unsigned char, a byte such as 0xff could sign-extend and set all the
  // higher bits of v.
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

}  // namespace

void send_message(int fd, const std::vector<std::string_view>& parts,
                  std::optional<Clock::time_point> deadline, bool (*keep_going)(const void*),
                  const void* context) {
  const Wait wait{deadline, keep_going, context};
  std::string head;
  head.reserve(4 + 8 * parts.size());
  put_le(head, parts.size(), 4);
  for (const auto& p : parts) put_le(head, p.size(), 8);
  // The whole message in as few calls as the socket takes: each call wakes the peer.
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  pieces.push_back({head.data(), head.size()});
  for (const auto& p : parts) {
    // An empty part needs no piece: its zero length in head is enough for the receiver to rebuild
    // it.
    if (!p.empty()) pieces.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    // sendmsg refuses more than IOV_MAX pieces in one call; the rest go in later rounds.
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE, handled below, instead of a signal that
    // ends the process by default.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait.until_ready(fd, POLLOUT);
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        throw ChannelError(ChannelError::Kind::closed, "the peer closed the channel");
      }
      throw ChannelError(ChannelError::Kind::failed, std::string("sendmsg: ") + strerror(errno));
    }
    // Skip what was sent.
    auto sent = static_cast<std::size_t>(n);
    // Two parts of 5 and 10 bytes have a head of 20. If 22 bytes went out, the head is passed
    // over, sent drops to 2, and the first part resumes at offset 2 with 3 bytes to go.
    while (first < pieces.size() && sent >= pieces[first].iov_len) {
      sent -= pieces[first].iov_len;
      ++first;
    }
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + sent;
      pieces[first].iov_len -= sent;
    }
  }
}

Message receive_message(int fd, std::size_t max_bytes, std::optional<Clock::time_point> deadline,
                        bool (*keep_going)(const void*), const void* context) {
  const Wait wait{deadline, keep_going, context};
  char count_bytes[4];
  // Only here may the stream end quietly, between messages; a close after 1 to 3 bytes of the
  // count already throws inside read_all.
  if (!read_all(fd, count_bytes, sizeof count_bytes, wait, true)) {
    throw ChannelError(ChannelError::Kind::closed, "the peer closed the channel");
  }
  const auto count = static_cast<std::uint32_t>(get_le(count_bytes, 4));
  if (count > MAX_PARTS) throw ChannelError(ChannelError::Kind::malformed, "too many parts");
  std::uint64_t total = 4 + std::uint64_t{8} * count;
  // Comes before the length table is allocated, and establishes total <= max_bytes for the loop
  // below.
  if (total > max_bytes) throw ChannelError(ChannelError::Kind::too_large, "message too large");
  std::string lengths(8 * std::size_t{count}, '\0');
  read_all(fd, lengths.data(), lengths.size(), wait, false);
  std::vector<std::uint64_t> sizes(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    sizes[i] = get_le(lengths.data() + 8 * std::size_t{i}, 8);
    // Subtracting cannot wrap because total <= max_bytes holds on each round, whereas total +
    // sizes[i] could overflow for a length near 2^64. With max_bytes 100 and two parts, total
    // starts at 20; a length of 50 makes it 70, and then 40 exceeds the 30 left.
    if (sizes[i] > max_bytes - total) {
      throw ChannelError(ChannelError::Kind::too_large, "message too large");
    }
    total += sizes[i];
  }
  Message message(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // By now all the lengths together are known to fit max_bytes. A size of 0 makes read_all
    // return without touching the socket.
    message[i].resize(static_cast<std::size_t>(sizes[i]));
    read_all(fd, message[i].data(), message[i].size(), wait, false);
  }
  return message;
}

}  // namespace platform::workers
