// A thin RAII layer over libpq: connections opened from a connection string or URI, queries
// whose parameters are always bound (never spliced into the SQL text), typed access to results,
// transactions, binary COPY in both directions, and LISTEN/NOTIFY. Every failure throws PgError.
//
// No call waits on the server without a bound (see ConnectionOptions): a server that stops
// answering, stopped or cut off by the network, makes the call fail as a lost connection within
// the connection's timeouts, and the connection is not used again.
//
// Thread safety: a Connection, and every Result, Transaction, CopyWriter or CopyRow made from
// it, is used by one thread at a time; distinct connections are independent. Share connections
// between threads through a ConnectionPool (see pool.h), which may be used from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace platform::postgres {

// A failure reported by libpq or by the server. sqlstate() is the server's five-character
// error code when there is one (e.g. "23505" for a unique violation), empty for failures on the
// client side. connection_lost() tells that the connection can no longer be used.
class PgError : public std::runtime_error {
 public:
  explicit PgError(const std::string& message, std::string sqlstate = {},
                   bool connection_lost = false)
      : std::runtime_error(message),
        sqlstate_(std::move(sqlstate)),
        connection_lost_(connection_lost) {}
  const std::string& sqlstate() const { return sqlstate_; }
  bool connection_lost() const { return connection_lost_; }

 private:
  std::string sqlstate_;
  bool connection_lost_;
};

// One bound query parameter: NULL, text, an integer (sent as int8 text) or binary bytes (sent
// as bytea in binary form). Text and bytes are not copied: the referenced data must outlive
// the call the parameter is passed to.
class Param {
 public:
  Param(std::nullptr_t) : kind_(Kind::null) {}
  Param(std::string_view text) : kind_(Kind::text), view_(text) {}
  Param(const char* text) : Param(std::string_view(text)) {}
  Param(const std::string& text) : Param(std::string_view(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T value)
      : kind_(Kind::integer), owned_(std::to_string(value)) {}
  Param(bool value) : kind_(Kind::boolean), view_(value ? "t" : "f") {}

  static Param bytes(std::span<const std::byte> data) {
    Param p(nullptr);
    p.kind_ = Kind::bytes;
    p.view_ = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }

  bool is_null() const { return kind_ == Kind::null; }
  bool is_binary() const { return kind_ == Kind::bytes; }
  unsigned type_oid() const;  // 0 lets the server infer the type from the statement
  std::string_view value() const { return kind_ == Kind::integer ? owned_ : view_; }

 private:
  enum class Kind { null, text, integer, boolean, bytes };
  Kind kind_;
  std::string_view view_;
  std::string owned_;
};

// How the server sends result values. Text suits most queries; binary saves the hex encoding
// of large bytea values. The getters of Result read both.
enum class ResultFormat { text, binary };

// The outcome of one statement. Rows and columns are numbered from 0.
class Result {
 public:
  explicit Result(pg_result* result);
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  int rows() const;
  int columns() const;
  int column(std::string_view name) const;  // its number; throws PgError when absent
  // Rows written or touched by an INSERT, UPDATE, DELETE, COPY and the like (0 otherwise).
  std::int64_t affected_rows() const;

  bool is_null(int row, int column) const;
  // An integer column (int2, int4, int8, or their text form); NULL throws PgError.
  std::int64_t get_int64(int row, int column) const;
  // The value's text (binary results: its raw bytes); NULL throws PgError.
  std::string get_text(int row, int column) const;
  // A bytea value's bytes, decoded from the hex text form when the result is text; NULL throws.
  std::vector<std::byte> get_bytes(int row, int column) const;

  std::optional<std::int64_t> get_optional_int64(int row, int column) const;
  std::optional<std::string> get_optional_text(int row, int column) const;

  pg_result* native() const { return result_.get(); }

 private:
  void check_cell(int row, int column) const;
  struct Deleter {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Deleter> result_;
};

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;  // the server process of the connection that sent it
};

// Rows of a binary COPY, written by copy_in's producer and read by copy_out's callback (see
// copy_binary.h).
class CopyWriter;
class CopyRow;

// How long a connection waits on its server.
struct ConnectionOptions {
  // Bounds each connection attempt (libpq counts it in whole seconds, at least 2; each host of a
  // multi-host connection string gets an attempt of its own).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Bounds each statement, COMMIT included. The server cancels a statement that runs longer (its
  // statement_timeout: SQLSTATE 57014, and the connection stays usable). A server that has not
  // answered shortly after that is given up: the call throws PgError with SQLSTATE 08006 and
  // connection_lost(), and the connection stays closed. A COPY may take longer as a whole: there
  // the bound is on each wait for the server to take or send data. The TCP keepalives and user
  // timeout of the connection follow it too, unless the connection string sets its own.
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(30);
};

class Connection {
 public:
  // Connects with a libpq connection string ("host=... dbname=...") or URI
  // ("postgresql://user@host:port/db"). A failure throws PgError naming the host, port and
  // database, never the password, with SQLSTATE 08001 and connection_lost(). The client
  // encoding is UTF-8; server notices are dropped.
  Connection(const std::string& conninfo, const ConnectionOptions& options);
  // The default options with another connect timeout.
  explicit Connection(const std::string& conninfo,
                      std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its parameters bound ($1, $2, ...). A COPY is refused (PgError,
  // the connection stays usable): it goes through copy_in or copy_out.
  Result execute(std::string_view sql, std::span<const Param> params,
                 ResultFormat format = ResultFormat::text);
  Result execute(std::string_view sql, std::initializer_list<Param> params = {},
                 ResultFormat format = ResultFormat::text) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()), format);
  }
  // Runs SQL text that may hold several statements and takes no parameters (schema scripts).
  void execute_script(const std::string& sql);

  // Prepares a named statement once per connection: preparing the same name with the same SQL
  // again does nothing; with other SQL it throws std::invalid_argument. Parameter types come
  // from the statement (a parameter given as Param::bytes must be a bytea there).
  void prepare(const std::string& name, std::string_view sql);
  bool is_prepared(const std::string& name) const { return prepared_.contains(name); }
  Result execute_prepared(const std::string& name, std::span<const Param> params,
                          ResultFormat format = ResultFormat::text);
  Result execute_prepared(const std::string& name, std::initializer_list<Param> params = {},
                          ResultFormat format = ResultFormat::text) {
    return execute_prepared(name, std::span<const Param>(params.begin(), params.size()), format);
  }

  // Runs `copy_sql` (a COPY ... FROM STDIN (FORMAT binary)) and lets `produce` write the rows.
  // When `produce` throws, the COPY is aborted (nothing is written) and the exception goes on.
  // Returns the number of rows the server stored.
  std::int64_t copy_in(std::string_view copy_sql, const std::function<void(CopyWriter&)>& produce);

  // Runs `copy_sql` (a COPY ... TO STDOUT (FORMAT binary)) and hands each row to `on_row` as it
  // arrives, without holding the whole result. When `on_row` throws, the rest of the data is
  // read and dropped, then the exception goes on. Returns the number of rows.
  std::int64_t copy_out(std::string_view copy_sql,
                        const std::function<void(const CopyRow&)>& on_row);

  // LISTEN/UNLISTEN on a channel (any name; it is quoted as an identifier).
  void listen(std::string_view channel);
  void unlisten(std::string_view channel);
  void notify(std::string_view channel, std::string_view payload);
  // The next notification received by this connection, waiting up to `timeout` for one;
  // std::nullopt when none came in time. Notifications are delivered only outside a
  // transaction of this connection.
  std::optional<Notification> wait_for_notification(std::chrono::milliseconds timeout);

  // Cheap check, without a round trip to the server: false when libpq knows the connection is
  // lost, when the server has closed it while it was idle, or when it is not idle (inside a
  // transaction or a COPY).
  bool is_healthy_idle();
  bool is_open() const;         // the connection has not been found lost (or given up)
  bool in_transaction() const;  // inside a transaction block (possibly a failed one)
  int server_pid() const;       // the server process serving this connection
  // "host:port/dbname" of this connection, for messages.
  std::string describe() const;

  pg_conn* native() const { return conn_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  friend class CopyWriter;

  Deadline answer_deadline() const;
  void check_usable() const;
  // Waits until the socket is ready for `events`; past the deadline, gives the connection up.
  void await(short events, Deadline deadline);
  [[noreturn]] void give_up();
  void flush(Deadline deadline);
  pg_result* next_result(Deadline deadline);  // PQgetResult without blocking past the deadline
  // Sends one query with `send` and reads everything it brings back; the last result.
  Result round_trip(const std::function<int(pg_conn*)>& send);
  // Ends a COPY that an ordinary statement started.
  void end_unwanted_copy(int status, Deadline deadline);
  // Sends a COPY statement and waits until the server is in the COPY state `status`.
  void start_copy(std::string_view copy_sql, int status);
  void end_copy_in(const char* error_message, Deadline deadline);
  std::int64_t copy_outcome(Deadline deadline);
  void put_copy_data(std::string_view data);  // for CopyWriter
  void restore_server_timeout();
  [[noreturn]] void fail(const pg_result* result);

  pg_conn* conn_ = nullptr;
  std::chrono::milliseconds statement_timeout_;
  // Given up: a wait on the server passed its bound, or the protocol state is not known.
  bool unusable_ = false;
  bool server_timeout_off_ = false;  // a COPY switched the server's statement_timeout off
  std::map<std::string, std::string, std::less<>> prepared_;
};

enum class Isolation { read_committed, repeatable_read, serializable };

// BEGIN ... COMMIT on one connection; rolls back when it ends without commit() (e.g. while an
// exception unwinds). commit() throws PgError when the server did not commit, including when a
// statement of the transaction had failed. When the connection is lost or given up after COMMIT
// was sent, the outcome is unknown: commit() throws PgError with SQLSTATE 08007 (transaction
// resolution unknown) and connection_lost(), saying the transaction may or may not have been
// committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn, std::optional<Isolation> isolation = std::nullopt);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();

 private:
  Connection& conn_;
  bool open_ = true;
};

// Quotes a name as an SQL identifier ("my table" -> "\"my table\"").
std::string quote_identifier(std::string_view name);

}  // namespace platform::postgres
