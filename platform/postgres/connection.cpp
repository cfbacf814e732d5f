#include "postgres/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "postgres/copy_binary.h"

namespace platform::postgres {
namespace {

// Type OIDs from the server's catalogue (pg_type.dat); they are fixed.
constexpr Oid BOOL_OID = 16;
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;

// Accepts null as an empty string. Cutting the trailing newline here also keeps one_line from
// ending its text with "; ".
std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq takes parameter lengths as int. A larger size is refused here, since the cast would
// otherwise produce a wrong, possibly negative, length.
int checked_int(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw PgError(std::string(what) + " too large (" + std::to_string(n) + " bytes)");
  }
  return static_cast<int>(n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The password a connection string or URI carries, found without libpq (whose parser is used
// first; this is for text it rejects), so that it can be kept out of messages.
std::string password_in(const std::string& conninfo) {
  // When libpq can parse the string, its answer is final, even if that is an empty password. The
  // text searches below run just for strings it rejects.
  if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
    std::string password;
    for (auto* o = options; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
    }
    PQconninfoFree(options);
    return password;
  }
  const auto scheme = conninfo.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto end = conninfo.find_first_of("/?", start);
    const auto at = conninfo.rfind('@', end == std::string::npos ? conninfo.size() : end);
    if (at != std::string::npos && at > start) {
      const auto colon = conninfo.find(':', start);
      if (colon != std::string::npos && colon < at)
        return conninfo.substr(colon + 1, at - colon - 1);
    }
    return {};
  }
  const auto key = conninfo.find("password");
  if (key == std::string::npos) return {};
  auto value = conninfo.find('=', key);
  if (value == std::string::npos) return {};
  ++value;
  while (value < conninfo.size() && conninfo[value] == ' ') ++value;
  const bool quoted = value < conninfo.size() && conninfo[value] == '\'';
  if (quoted) ++value;
  // A quoted value runs to the next quote and may contain spaces; an unquoted one ends at the next
  // space. If no end is found, the rest of the string is taken, so that too much is hidden rather
  // than too little.
  const auto end = conninfo.find(quoted ? '\'' : ' ', value);
  return conninfo.substr(value, end == std::string::npos ? std::string::npos : end - value);
}

// libpq's multi-line messages on one line.
std::string one_line(std::string message) {
  for (auto at = message.find('\n'); at != std::string::npos; at = message.find('\n', at)) {
    // libpq indents continuation lines with a tab, which is replaced along with the newline:
    // "a\n\tb" becomes "a; b".
    const bool indented = at + 1 < message.size() && message[at + 1] == '\t';
    message.replace(at, indented ? 2 : 1, "; ");
  }
  return message;
}

// Replaces each occurrence of the password with three asterisks. The empty check is needed because
// an empty string is found at every position; resuming 3 characters further on skips the inserted
// asterisks, so a password of "*" cannot make the loop run forever.
std::string redacted(std::string message, const std::string& password) {
  if (password.empty()) return message;
  for (auto at = message.find(password); at != std::string::npos;
       at = message.find(password, at + 3)) {
    message.replace(at, password.size(), "***");
  }
  return message;
}

// "host:port/dbname" as the connection string asks for it (libpq's defaults where it is silent).
std::string target_of(const std::string& conninfo) {
  std::string host, port, dbname, user;
  if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (auto* o = options; o->keyword != nullptr; ++o) {
      const std::string value = o->val != nullptr ? o->val : "";
      if (std::strcmp(o->keyword, "host") == 0) host = value;
      // A numeric address stands in when no host name was given, so the message still says where
      // the connection went.
      if (std::strcmp(o->keyword, "hostaddr") == 0 && host.empty()) host = value;
      if (std::strcmp(o->keyword, "port") == 0) port = value;
      if (std::strcmp(o->keyword, "dbname") == 0) dbname = value;
      if (std::strcmp(o->keyword, "user") == 0) user = value;
    }
    PQconninfoFree(options);
  }
  if (host.empty()) host = "(default host)";
  if (port.empty()) port = "5432";
  // PostgreSQL uses the user name as the database name when none is given. A string with just
  // user=app therefore yields "(default host):5432/app".
  if (dbname.empty()) dbname = user.empty() ? "(default database)" : user;
  return host + ":" + port + "/" + dbname;
}

// Tells a lost connection from a failed statement by the server's error code: "08006" counts as
// lost, while "57014", a cancelled query, does not. The answer becomes part of the PgError that
// fail throws.
bool is_connection_sqlstate(const std::string& state) {
  // Class 08: connection exception; 57P01-57P03: the server is shutting down or restarting.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Param

unsigned Param::type_oid() const {
  switch (kind_) {
    case Kind::bytes:
      return BYTEA_OID;
    case Kind::integer:
      return INT8_OID;
    case Kind::boolean:
      return BOOL_OID;
    default:
      // An OID of 0 leaves the type to the server, which infers it from where the parameter stands
      // in the SQL.
      return 0;
  }
}

namespace {

// The parallel arrays libpq takes for one statement's parameters.
struct BoundParams {
  // Fills the arrays in step, so that index i describes the same parameter in each of them. Binary
  // values are not copied: their pointers lead into the caller's data, which must stay alive until
  // the libpq call returns. A NULL parameter is a null pointer, whereas an empty text points to an
  // empty C string and so stays distinct from NULL.
  explicit BoundParams(std::span<const Param> params) {
    types.reserve(params.size());
    for (const Param& p : params) {
      types.push_back(p.type_oid());
      values.push_back(p.is_null() ? nullptr : p.value().data());
      lengths.push_back(p.is_null() ? 0 : checked_int(p.value().size(), "parameter"));
      formats.push_back(p.is_binary() ? 1 : 0);
      if (!p.is_null() && !p.is_binary()) {
        // Text goes to libpq as a C string: copy the value to add its terminator. The server
        // stores no NUL in text, and libpq would silently cut the value there.
        if (p.value().find('\0') != std::string_view::npos) {
          // The type was already appended above, so types.size() is the 1-based number of this
          // parameter, matching its $n in the SQL.
          throw PgError("text parameter " + std::to_string(types.size()) +
                        " contains a NUL character");
        }
        texts.emplace_back(p.value());
      }
    }
    // Pointers into `texts` are taken once it no longer grows.
    std::size_t next = 0;
    // Growing the vector could move the strings and leave earlier pointers dangling. The counter
    // advances for text parameters alone: for bytes, "a", NULL, "b", values[1] gets texts[0] and
    // values[3] gets texts[1].
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!params[i].is_null() && !params[i].is_binary()) values[i] = texts[next++].c_str();
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<std::string> texts;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result

void Result::Deleter::operator()(pg_result* result) const {
  PQclear(result);
}

Result::Result(pg_result* result) : result_(result) {}

int Result::rows() const {
  return PQntuples(result_.get());
}

int Result::columns() const {
  return PQnfields(result_.get());
}

// Compares names exactly, including case, and returns the leftmost match when several columns
// share a name. PQfnumber would fold an unquoted name to lower case first.
int Result::column(std::string_view name) const {
  for (int c = 0; c < columns(); ++c) {
    if (name == PQfname(result_.get(), c)) return c;
  }
  throw PgError("no column named " + std::string(name) + " in the result");
}

std::int64_t Result::affected_rows() const {
  const char* tuples = PQcmdTuples(result_.get());
  std::int64_t n = 0;
  // PQcmdTuples gives the count as text, and an empty string for commands that have none. Parsing
  // an empty string leaves n at 0.
  std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

// Guards the typed getters: they read the cell after this has confirmed that it exists and is not
// NULL. For a NULL cell libpq returns an empty value, which would otherwise pass for an empty
// text.
void Result::check_cell(int row, int column) const {
  if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
    throw PgError("no cell (" + std::to_string(row) + ", " + std::to_string(column) +
                  ") in a result of " + std::to_string(rows()) + " rows and " +
                  std::to_string(columns()) + " columns");
  }
  if (PQgetisnull(result_.get(), row, column)) {
    throw PgError(std::string("column ") + PQfname(result_.get(), column) + " is NULL");
  }
}

bool Result::is_null(int row, int column) const {
  // The range is tested here because libpq reports a cell outside the result as NULL, and a wrong
  // index would then look like missing data.
  if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
    throw PgError("no cell (" + std::to_string(row) + ", " + std::to_string(column) + ")");
  }
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::int64_t Result::get_int64(int row, int column) const {
  check_cell(row, column);
  const char* value = PQgetvalue(result_.get(), row, column);
  const auto length = static_cast<std::size_t>(PQgetlength(result_.get(), row, column));
  if (PQfformat(result_.get(), column) == 1) {
    const Oid type = PQftype(result_.get(), column);
    // In binary form the type and the length must both match, because the bytes alone do not say
    // what they hold: a float8 is 8 bytes wide too.
    if ((type == INT8_OID && length == 8) || (type == INT4_OID && length == 4) ||
        (type == INT2_OID && length == 2)) {
      return read_signed_be(value, length);
    }
    throw PgError(std::string("column ") + PQfname(result_.get(), column) + " is not an integer");
  }
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(value, value + length, n);
  // The whole text must be consumed. "12.5" stops at the point and is refused instead of being
  // read as 12, and a number beyond 64 bits sets the error code.
  if (error != std::errc() || end != value + length) {
    throw PgError(std::string("column ") + PQfname(result_.get(), column) +
                  " is not an integer: " + std::string(value, length));
  }
  return n;
}

// Takes the length from libpq rather than looking for a terminator, so a binary cell with zero
// bytes comes back whole. The bytes are not converted: a binary integer yields its raw bytes, not
// digits.
std::string Result::get_text(int row, int column) const {
  check_cell(row, column);
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::vector<std::byte> Result::get_bytes(int row, int column) const {
  check_cell(row, column);
  const char* value = PQgetvalue(result_.get(), row, column);
  const auto length = static_cast<std::size_t>(PQgetlength(result_.get(), row, column));
  if (PQfformat(result_.get(), column) == 1) {
    const auto* bytes = reinterpret_cast<const std::byte*>(value);
    return std::vector<std::byte>(bytes, bytes + length);
  }
  // The text form is a backslash, an x and two hex digits per byte, so the length is even and at
  // least 2. A bare prefix of length 2 is an empty value and gives an empty vector.
  if (PQftype(result_.get(), column) != BYTEA_OID || length < 2 || value[0] != '\\' ||
      value[1] != 'x' || length % 2 != 0) {
    throw PgError(std::string("column ") + PQfname(result_.get(), column) +
                  " is not a bytea in hex form");
  }
  std::vector<std::byte> bytes((length - 2) / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(value[2 + 2 * i]);
    const int low = hex_value(value[3 + 2 * i]);
    if (high < 0 || low < 0) throw PgError("malformed bytea value from the server");
    // For the digits "4a" this gives 4 * 16 + 10 = 74.
    bytes[i] = static_cast<std::byte>(high * 16 + low);
  }
  return bytes;
}

std::optional<std::int64_t> Result::get_optional_int64(int row, int column) const {
  // NULL has to be handled before the getter is called, since check_cell throws on it. A bad index
  // still throws, from is_null.
  if (is_null(row, column)) return std::nullopt;
  return get_int64(row, column);
}

std::optional<std::string> Result::get_optional_text(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return get_text(row, column);
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

using std::chrono::milliseconds;

// How long past its statement timeout the client still waits for the server's own answer (the
// server cancelling the statement) before it takes the server for gone.
constexpr milliseconds ANSWER_GRACE{500};
// The server keeps statement_timeout in milliseconds in an int.
constexpr milliseconds LONGEST_STATEMENT_TIMEOUT{std::numeric_limits<int>::max()};

std::int64_t whole_seconds(milliseconds duration) {
  return std::max<std::int64_t>(1, (duration.count() + 999) / 1000);
}

std::string duration_text(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

bool is_copy_status(int status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT;
}

bool returns_rows_or_ok(const pg_result* result) {
  const auto status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
}

}  // namespace

Connection::Connection(const std::string& conninfo, std::chrono::milliseconds connect_timeout)
    : Connection(conninfo, ConnectionOptions{.connect_timeout = connect_timeout}) {}

Connection::Connection(const std::string& conninfo, const ConnectionOptions& options)
    : statement_timeout_(
          std::clamp(options.statement_timeout, milliseconds(1), LONGEST_STATEMENT_TIMEOUT)) {
  const std::string connect_timeout = std::to_string(whole_seconds(options.connect_timeout));
  // A peer that acknowledges nothing for as long as a statement may take is gone; an idle one
  // is probed after that long.
  const std::int64_t statement_seconds = whole_seconds(statement_timeout_);
  const std::string keepalives_idle = std::to_string(statement_seconds);
  const std::string keepalives_interval =
      std::to_string(std::max<std::int64_t>(1, statement_seconds / 3));
  const std::string user_timeout = std::to_string(statement_timeout_.count());
  // The connection string is expanded in place of "dbname": the keywords before it are defaults
  // it may override, those after it win over it.
  const char* keywords[] = {"keepalives",       "keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", "dbname",
                            "connect_timeout",  "client_encoding",  nullptr};
  const char* values[] = {"1",
                          keepalives_idle.c_str(),
                          keepalives_interval.c_str(),
                          "3",
                          user_timeout.c_str(),
                          conninfo.c_str(),
                          connect_timeout.c_str(),
                          "UTF8",
                          nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (conn_ == nullptr) throw PgError("cannot connect to PostgreSQL: out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string message = "cannot connect to PostgreSQL at " + target_of(conninfo) + ": " +
                          one_line(trimmed(PQerrorMessage(conn_)));
    PQfinish(conn_);
    conn_ = nullptr;
    throw PgError(redacted(std::move(message), password_in(conninfo)), "08001", true);
  }
  // Notices (and errors the server sends to an idle connection) are not printed on stderr.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  try {
    // Every wait goes through poll() with a deadline: libpq itself must never block.
    if (PQsetnonblocking(conn_, 1) != 0) fail(nullptr);
    execute_script("SET statement_timeout = " + std::to_string(statement_timeout_.count()));
  } catch (const PgError& e) {
    std::string message =
        "cannot connect to PostgreSQL at " + target_of(conninfo) + ": " + e.what();
    PQfinish(conn_);
    conn_ = nullptr;
    throw PgError(redacted(std::move(message), password_in(conninfo)), "08001", true);
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  // Non-blocking: the goodbye to a server that stopped reading cannot hold this up.
  PQfinish(conn_);
}

void Connection::fail(const pg_result* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message;
  if (primary != nullptr) {
    message = primary;
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
      message += " (";
      message += detail;
      message += ")";
    }
  } else {
    message = trimmed(PQerrorMessage(conn_));
    if (message.empty()) message = "unexpected result from the server";
  }
  std::string sqlstate = state != nullptr ? state : "";
  if (!sqlstate.empty()) message += " [SQLSTATE " + sqlstate + "]";
  const bool lost =
      unusable_ || PQstatus(conn_) == CONNECTION_BAD || is_connection_sqlstate(sqlstate);
  throw PgError(message, std::move(sqlstate), lost);
}

Connection::Deadline Connection::answer_deadline() const {
  return std::chrono::steady_clock::now() + statement_timeout_ + ANSWER_GRACE;
}

void Connection::check_usable() const {
  if (!is_open()) {
    throw PgError("the connection to PostgreSQL at " + describe() + " is lost", "08003", true);
  }
}

void Connection::give_up() {
  unusable_ = true;
  throw PgError("PostgreSQL at " + describe() + " did not answer within " +
                    duration_text(statement_timeout_) + "; the connection is dropped",
                "08006", true);
}

void Connection::await(short events, Deadline deadline) {
  const int socket = PQsocket(conn_);
  if (socket < 0) fail(nullptr);
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) give_up();
    pollfd fd{socket, events, 0};
    const int ready =
        ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // An error or hang-up on the socket counts as ready: the libpq call that follows finds it.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) {
      throw PgError(std::string("poll failed: ") + std::strerror(errno));
    }
  }
}

void Connection::flush(Deadline deadline) {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) return;
    if (pending < 0) fail(nullptr);
    // The server may be waiting for us to read what it sent before it reads on.
    await(POLLIN | POLLOUT, deadline);
    if (PQconsumeInput(conn_) == 0) fail(nullptr);
  }
}

pg_result* Connection::next_result(Deadline deadline) {
  while (PQisBusy(conn_)) {
    await(POLLIN, deadline);
    if (PQconsumeInput(conn_) == 0) fail(nullptr);
  }
  return PQgetResult(conn_);
}

void Connection::restore_server_timeout() {
  // Inside a failed transaction the SET would fail too; the rollback that must come next takes
  // the setting back to what it was when the transaction began, which a COPY had not changed.
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) return;
  server_timeout_off_ = false;
  const std::string sql = "SET statement_timeout = " + std::to_string(statement_timeout_.count());
  round_trip([&](pg_conn* conn) { return PQsendQuery(conn, sql.c_str()); });
}

Result Connection::round_trip(const std::function<int(pg_conn*)>& send) {
  check_usable();
  if (server_timeout_off_) restore_server_timeout();
  const Deadline deadline = answer_deadline();
  if (send(conn_) != 1) fail(nullptr);
  flush(deadline);
  std::optional<Result> last;
  std::optional<Result> error;
  bool copy_refused = false;
  while (pg_result* raw = next_result(deadline)) {
    Result result(raw);
    const auto status = PQresultStatus(raw);
    if (is_copy_status(status)) {
      // A COPY run as an ordinary statement: end it, so that the connection can go on.
      end_unwanted_copy(status, deadline);
      copy_refused = true;
    } else if (!returns_rows_or_ok(raw)) {
      if (!error) error = std::move(result);
    } else if (!error) {
      last = std::move(result);
    }
  }
  if (copy_refused) throw PgError("COPY statements go through copy_in or copy_out");
  if (error) fail(error->native());
  if (!last) fail(nullptr);
  return std::move(*last);
}

void Connection::end_unwanted_copy(int status, Deadline deadline) {
  if (status == PGRES_COPY_IN) {
    end_copy_in("COPY must go through copy_in", deadline);
    return;
  }
  for (;;) {
    char* chunk = nullptr;
    const int length = PQgetCopyData(conn_, &chunk, 1);
    if (length > 0) {
      PQfreemem(chunk);
    } else if (length == 0) {
      await(POLLIN, deadline);
      if (PQconsumeInput(conn_) == 0) fail(nullptr);
    } else if (length == -1) {
      return;
    } else {
      fail(nullptr);
    }
  }
}

Result Connection::execute(std::string_view sql, std::span<const Param> params,
                           ResultFormat format) {
  const std::string text(sql);
  const BoundParams bound(params);
  return round_trip([&](pg_conn* conn) {
    return PQsendQueryParams(conn, text.c_str(), bound.count(), bound.types.data(),
                             bound.values.data(), bound.lengths.data(), bound.formats.data(),
                             format == ResultFormat::binary);
  });
}

void Connection::execute_script(const std::string& sql) {
  round_trip([&](pg_conn* conn) { return PQsendQuery(conn, sql.c_str()); });
}

void Connection::prepare(const std::string& name, std::string_view sql) {
  if (const auto it = prepared_.find(name); it != prepared_.end()) {
    if (it->second == sql) return;
    throw std::invalid_argument("statement " + name + " is already prepared with other SQL");
  }
  const std::string text(sql);
  const Result result = round_trip(
      [&](pg_conn* conn) { return PQsendPrepare(conn, name.c_str(), text.c_str(), 0, nullptr); });
  if (PQresultStatus(result.native()) != PGRES_COMMAND_OK) fail(result.native());
  prepared_.emplace(name, text);
}

Result Connection::execute_prepared(const std::string& name, std::span<const Param> params,
                                    ResultFormat format) {
  if (!is_prepared(name)) throw std::invalid_argument("statement " + name + " is not prepared");
  const BoundParams bound(params);
  return round_trip([&](pg_conn* conn) {
    return PQsendQueryPrepared(conn, name.c_str(), bound.count(), bound.values.data(),
                               bound.lengths.data(), bound.formats.data(),
                               format == ResultFormat::binary);
  });
}

void Connection::start_copy(std::string_view copy_sql, int status) {
  check_usable();
  // A COPY may run for as long as its data keeps moving: the server's statement_timeout is off
  // for it (the statement after it switches it on again). Inside a transaction the SET is
  // undone with it.
  const std::string text = "SET statement_timeout = 0; " + std::string(copy_sql);
  const Deadline deadline = answer_deadline();
  if (PQsendQuery(conn_, text.c_str()) != 1) fail(nullptr);
  server_timeout_off_ = true;
  flush(deadline);
  std::optional<Result> error;
  bool copy_refused = false;
  while (pg_result* raw = next_result(deadline)) {
    Result result(raw);
    const auto got = PQresultStatus(raw);
    if (got == status) return;
    if (is_copy_status(got)) {
      end_unwanted_copy(got, deadline);
      copy_refused = true;
    } else if (!returns_rows_or_ok(raw) && !error) {
      error = std::move(result);
    }
  }
  if (error) fail(error->native());
  throw PgError(copy_refused ? "COPY in the wrong direction" : "not a COPY statement");
}

void Connection::end_copy_in(const char* error_message, Deadline deadline) {
  for (;;) {
    const int queued = PQputCopyEnd(conn_, error_message);
    if (queued == 1) break;
    if (queued < 0) fail(nullptr);
    await(POLLOUT, deadline);
  }
  flush(deadline);
}

void Connection::put_copy_data(std::string_view data) {
  check_usable();
  const Deadline deadline = answer_deadline();
  for (;;) {
    // Chunks stay near CopyWriter's chunk size, except one holding a single field of up to
    // 1 GB (the server's limit for a value), so the size fits an int.
    const int queued = PQputCopyData(conn_, data.data(), static_cast<int>(data.size()));
    if (queued == 1) break;
    if (queued < 0) {
      throw PgError("COPY data not sent: " + trimmed(PQerrorMessage(conn_)), {},
                    PQstatus(conn_) == CONNECTION_BAD);
    }
    await(POLLOUT, deadline);
  }
  flush(deadline);
}

std::int64_t Connection::copy_outcome(Deadline deadline) {
  std::optional<Result> outcome;
  std::optional<Result> error;
  while (pg_result* raw = next_result(deadline)) {
    Result result(raw);
    if (is_copy_status(PQresultStatus(raw))) {
      // Still in the COPY after trying to end it: nothing else can be sent on this connection.
      unusable_ = true;
      throw PgError("the COPY to PostgreSQL at " + describe() + " did not end", "08006", true);
    }
    if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
      if (!error) error = std::move(result);
    } else if (!error) {
      outcome = std::move(result);
    }
  }
  if (error) fail(error->native());
  if (!outcome) fail(nullptr);
  return outcome->affected_rows();
}

std::int64_t Connection::copy_in(std::string_view copy_sql,
                                 const std::function<void(CopyWriter&)>& produce) {
  start_copy(copy_sql, PGRES_COPY_IN);
  std::exception_ptr failure;
  try {
    CopyWriter writer(*this);
    produce(writer);
    writer.finish();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Abort the COPY so that nothing is stored, then read the server's answer to it. On a
    // connection that is gone there is nothing to abort: the failure that came first goes on.
    try {
      if (is_open()) end_copy_in("COPY aborted by the client", answer_deadline());
    } catch (const PgError&) {
      // The COPY had ended already, or the connection went meanwhile.
    }
    try {
      if (is_open()) copy_outcome(answer_deadline());
    } catch (const PgError&) {
      // The expected answer (the COPY failed), or the connection went meanwhile.
    }
    std::rethrow_exception(failure);
  }
  end_copy_in(nullptr, answer_deadline());
  return copy_outcome(answer_deadline());
}

std::int64_t Connection::copy_out(std::string_view copy_sql,
                                  const std::function<void(const CopyRow&)>& on_row) {
  start_copy(copy_sql, PGRES_COPY_OUT);
  CopyParser parser;
  std::exception_ptr failure;
  const std::function<void(const CopyRow&)> deliver = [&](const CopyRow& row) {
    if (failure) return;
    try {
      on_row(row);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  for (;;) {
    char* chunk = nullptr;
    int length = PQgetCopyData(conn_, &chunk, 1);
    if (length == 0) {
      // Nothing buffered: the server has until the deadline to send the next chunk.
      const Deadline deadline = answer_deadline();
      while (length == 0) {
        await(POLLIN, deadline);
        if (PQconsumeInput(conn_) == 0) fail(nullptr);
        length = PQgetCopyData(conn_, &chunk, 1);
      }
    }
    if (length == -1) break;  // done: the final result follows
    if (length < 0) fail(nullptr);
    std::unique_ptr<char, decltype(&PQfreemem)> owned(chunk, &PQfreemem);
    if (!failure) {
      try {
        parser.feed(std::string_view(chunk, static_cast<std::size_t>(length)), deliver);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  copy_outcome(answer_deadline());
  if (failure) std::rethrow_exception(failure);
  if (!parser.finished()) throw PgError("COPY data ended without its trailer");
  return parser.rows();
}

void Connection::listen(std::string_view channel) {
  // LISTEN takes no parameters, so the name is put into the SQL as a quoted identifier. Quoting
  // also preserves case, which makes "Jobs" here match "Jobs" in notify, where the name is sent as
  // a plain value.
  execute_script("LISTEN " + quote_identifier(channel));
}

void Connection::unlisten(std::string_view channel) {
  execute_script("UNLISTEN " + quote_identifier(channel));
}

void Connection::notify(std::string_view channel, std::string_view payload) {
  // The function is used because the NOTIFY statement cannot take parameters. Inside a transaction
  // the server delivers the notification at commit.
  execute("SELECT pg_notify($1, $2)", {channel, payload});
}

std::optional<Notification> Connection::wait_for_notification(std::chrono::milliseconds timeout) {
  check_usable();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (PQconsumeInput(conn_) == 0) fail(nullptr);
    if (PGnotify* n = PQnotifies(conn_)) {
      Notification notification{n->relname, n->extra != nullptr ? n->extra : "", n->be_pid};
      PQfreemem(n);
      return notification;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (fd.fd < 0) fail(nullptr);
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    if (::poll(&fd, 1, wait) < 0 && errno != EINTR) {
      throw PgError(std::string("poll failed: ") + std::strerror(errno));
    }
  }
}

bool Connection::is_healthy_idle() {
  if (!is_open()) return false;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // An idle connection has nothing to read unless the server closed it (or a notification
  // came, which reading keeps queued for PQnotifies).
  // A server ending the connection sends an error first and then closes it; a few rounds read
  // both (the close is what libpq takes as the loss).
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return false;
  for (int round = 0; round < 4 && ::poll(&fd, 1, 0) > 0; ++round) {
    if (PQconsumeInput(conn_) == 0) return false;
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::is_open() const {
  return !unusable_ && PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  // A failed transaction counts as well: it stays open on the server, which refuses further
  // statements until it is rolled back.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

int Connection::server_pid() const {
  return PQbackendPID(conn_);
}

std::string Connection::describe() const {
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  const char* db = PQdb(conn_);
  return std::string(host != nullptr ? host : "") + ":" + (port != nullptr ? port : "") + "/" +
         (db != nullptr ? db : "");
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& conn, std::optional<Isolation> isolation) : conn_(conn) {
  std::string begin = "BEGIN";
  if (isolation) {
    switch (*isolation) {
      case Isolation::read_committed:
        begin += " ISOLATION LEVEL READ COMMITTED";
        break;
      case Isolation::repeatable_read:
        begin += " ISOLATION LEVEL REPEATABLE READ";
        break;
      case Isolation::serializable:
        begin += " ISOLATION LEVEL SERIALIZABLE";
        break;
    }
  }
  // If BEGIN fails, the constructor throws and the destructor does not run, so no ROLLBACK is sent
  // for a transaction that did not start.
  conn_.execute_script(begin);
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    // A destructor must not let an exception out: during stack unwinding that would end the
    // program.
    rollback();
  } catch (...) {
    // The connection is lost (the server rolls back on its own) or being torn down.
  }
}

void Transaction::commit() {
  if (!open_) throw std::logic_error("transaction already ended");
  open_ = false;
  if (!conn_.is_open()) {
    // COMMIT cannot be sent: the server rolls the transaction back on its own.
    throw PgError("transaction not committed: the connection to PostgreSQL at " + conn_.describe() +
                      " is lost",
                  "08003", true);
  }
  std::optional<Result> outcome;
  try {
    outcome.emplace(conn_.execute("COMMIT"));  // throws with the server's reason
  } catch (const PgError& e) {
    if (!e.connection_lost()) throw;
    // COMMIT may have reached the server, and the server may have committed before the
    // connection went: only the database can tell now.
    throw PgError(std::string("COMMIT not confirmed, the transaction may or may not have been "
                              "committed: ") +
                      e.what(),
                  "08007", true);
  }
  const Result& result = *outcome;
  if (std::strcmp(PQcmdStatus(result.native()), "COMMIT") != 0) {
    // The server answers COMMIT of a failed transaction with ROLLBACK, not with an error.
    throw PgError("transaction rolled back: a statement in it had failed", "25P02");
  }
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // On a lost connection there is nothing to send to, and the call returns without an error.
  if (conn_.is_open()) conn_.execute_script("ROLLBACK");
}

// Doubles inner quotes so that a name cannot end the identifier early: a"b becomes "a""b". A NUL
// is refused because the SQL is passed on as a C string and would be cut there.
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '\0') throw std::invalid_argument("identifier contains a NUL character");
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace platform::postgres
