// Positions in the write-ahead log, for reading one's own writes on a streaming replica: take
// the primary's position after a commit, then wait until the replica has replayed up to it
// before reading there.
//
// Thread safety: the functions use the given connection (one thread at a time, as always);
// Lsn is a plain value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "postgres/connection.h"

namespace platform::postgres {

// A log sequence number, written by the server as two hexadecimal halves ("16/B374D848").
class Lsn {
 public:
  constexpr Lsn() = default;
  constexpr explicit Lsn(std::uint64_t value) : value_(value) {}
  // Throws std::invalid_argument unless `text` is in the server's form.
  static Lsn parse(std::string_view text);

  std::uint64_t value() const { return value_; }
  std::string to_string() const;
  auto operator<=>(const Lsn&) const = default;

 private:
  std::uint64_t value_ = 0;
};

// pg_is_in_recovery(): true on a standby (a replica that has not been promoted).
bool is_in_recovery(Connection& conn);

// pg_current_wal_lsn() on a primary: the end of what it has written so far, including every
// transaction this connection has committed. Throws PgError on a server in recovery.
Lsn current_wal_lsn(Connection& conn);

// pg_last_wal_replay_lsn() on a standby: how far it has replayed the primary's log;
// std::nullopt on a server that never was in recovery.
std::optional<Lsn> last_replay_lsn(Connection& conn);

// Waits until the server behind `replica` has replayed the log up to `target`, polling it;
// false when it still has not once `timeout` has passed. On a server that is not in recovery
// (a primary, or a promoted replica) its own written position counts instead.
bool wait_for_replay(Connection& replica, Lsn target, std::chrono::milliseconds timeout);

}  // namespace platform::postgres
