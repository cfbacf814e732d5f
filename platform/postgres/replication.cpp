/*
 * Converts write-ahead log positions between the server's text form and a 64-bit integer, and asks
 * a server for them in SQL. The position queries pass their text through Lsn::parse, so positions
 * compare as plain numbers; wait_for_replay relies on this to poll until a target is reached.
 */
#include "postgres/replication.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace platform::postgres {

Lsn Lsn::parse(std::string_view text) {
  const auto slash = text.find('/');
  std::uint32_t high = 0, low = 0;
  const auto parse_half = [](std::string_view half, std::uint32_t& out) {
    const auto [end, error] = std::from_chars(half.data(), half.data() + half.size(), out, 16);
    // The whole half must be read, so "1G" fails, and at most eight digits fit 32 bits.
    return !half.empty() && half.size() <= 8 && error == std::errc() &&
           end == half.data() + half.size();
  };
  if (slash == std::string_view::npos || !parse_half(text.substr(0, slash), high) ||
      !parse_half(text.substr(slash + 1), low)) {
    throw std::invalid_argument("not a WAL position: " + std::string(text));
  }
  // "16/B374D848" gives 0x16 and 0xB374D848, joined as 0x16B374D848.
  return Lsn((std::uint64_t{high} << 32) | low);
}

std::string Lsn::to_string() const {
  char text[32];
  // Halves are not zero-padded: 0x100000002 prints as "1/2", which parse reads back to the same
  // value.
  std::snprintf(text, sizeof text, "%X/%X", static_cast<unsigned>(value_ >> 32),
                static_cast<unsigned>(value_ & 0xFFFFFFFFu));
  return text;
}

bool is_in_recovery(Connection& conn) {
  return conn.execute("SELECT pg_is_in_recovery()").get_text(0, 0) == "t";
}

Lsn current_wal_lsn(Connection& conn) {
  return Lsn::parse(conn.execute("SELECT pg_current_wal_lsn()").get_text(0, 0));
}

std::optional<Lsn> last_replay_lsn(Connection& conn) {
  const auto text = conn.execute("SELECT pg_last_wal_replay_lsn()").get_optional_text(0, 0);
  if (!text) return std::nullopt;
  return Lsn::parse(*text);
}

bool wait_for_replay(Connection& replica, Lsn target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // One round trip: the replayed position on a standby, the written one elsewhere.
    const auto position = replica.execute(
        "SELECT CASE WHEN pg_is_in_recovery() THEN pg_last_wal_replay_lsn() "
        "ELSE pg_current_wal_lsn() END");
    // A NULL position counts as not reached yet.
    if (const auto text = position.get_optional_text(0, 0); text && Lsn::parse(*text) >= target) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the query, so even a zero timeout polls once.
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace platform::postgres
