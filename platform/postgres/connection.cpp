/*
 * Runs SQL on a PostgreSQL server through libpq and reports server and connection failures as
 * PgError. A statement's parameters are laid out in libpq's parallel arrays; the answer then goes
 * either into a Result, which owns and frees it, or to fail, which frees it and throws. COPY
 * switches the connection into a streaming state, so the copy code reads results until none is
 * left before ordinary statements can run again. Transaction works on top of a Connection and
 * rolls back when it is destroyed while still open.
 */
#include "postgres/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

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

Connection::Connection(const std::string& conninfo, std::chrono::milliseconds connect_timeout) {
  // libpq counts this time-out in whole seconds and takes 0 as no limit, so the value is rounded
  // up and kept at 1 or more: 1500 ms becomes 2, and 0 ms becomes 1.
  const auto seconds = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(connect_timeout.count() / 1000.0)));
  const std::string timeout = std::to_string(seconds);
  // The connection string is expanded in place of "dbname"; the keywords after it win over it.
  const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), timeout.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (conn_ == nullptr) throw PgError("cannot connect to PostgreSQL: out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message is built before PQfinish, which frees the buffer that PQerrorMessage points to.
    // The connection is closed by hand because the destructor does not run when a constructor
    // throws.
    std::string message = "cannot connect to PostgreSQL at " + target_of(conninfo) + ": " +
                          one_line(trimmed(PQerrorMessage(conn_)));
    PQfinish(conn_);
    conn_ = nullptr;
    throw PgError(redacted(std::move(message), password_in(conninfo)), "08001", true);
  }
  // Notices (and errors the server sends to an idle connection) are not printed on stderr.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
  PQfinish(conn_);
}

// Throws in every case, and takes ownership of raw, which may be null when libpq has no result to
// give. The fields read from raw point into it and are copied into strings before the exception
// leaves and frees it. Without a primary message from the server, the text comes from the
// connection instead.
void Connection::fail(pg_result* raw) {
  Result result(raw);  // freed on the way out
  const char* state = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message;
  if (primary != nullptr) {
    message = primary;
    if (const char* detail = PQresultErrorField(raw, PG_DIAG_MESSAGE_DETAIL)) {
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
  // Both signs are needed: the socket may be dead without any SQLSTATE, and a server that is
  // shutting down may send its error while libpq still sees the connection as good.
  const bool lost = PQstatus(conn_) == CONNECTION_BAD || is_connection_sqlstate(sqlstate);
  throw PgError(message, std::move(sqlstate), lost);
}

// For calls with one acceptable status. Ownership passes in with the pointer: it ends up in the
// returned Result or is freed by fail, so callers do not clear it.
Result Connection::checked(pg_result* result, int expected_status) {
  if (result == nullptr || PQresultStatus(result) != expected_status) fail(result);
  return Result(result);
}

namespace {
// An empty query string is accepted as success, with a Result that has no rows.
bool returns_rows_or_ok(pg_result* result) {
  const auto status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
}
}  // namespace

// Returns without touching the result unless it started a COPY; in that case it frees the result
// and throws, so the caller must not use the pointer again. It runs before the status checks,
// because fail alone would leave the connection in COPY mode.
void Connection::refuse_copy(pg_result* result) {
  const auto status = PQresultStatus(result);
  if (status != PGRES_COPY_IN && status != PGRES_COPY_OUT) return;
  // A COPY run as an ordinary statement: end it, so that the connection can go on.
  PQclear(result);
  if (status == PGRES_COPY_IN) {
    // Ending with an error text makes the server discard the COPY. The other direction has no such
    // message, so its data is read and dropped until the end.
    PQputCopyEnd(conn_, "COPY must go through copy_in");
  } else {
    char* chunk = nullptr;
    while (PQgetCopyData(conn_, &chunk, 0) >= 0) PQfreemem(chunk);
  }
  while (pg_result* r = PQgetResult(conn_)) PQclear(r);
  throw PgError("COPY statements go through copy_in or copy_out");
}

// The view is copied because libpq needs a terminated string. PQexecParams accepts a single
// statement; several statements separated by semicolons go through execute_script.
Result Connection::execute(std::string_view sql, std::span<const Param> params,
                           ResultFormat format) {
  const std::string text(sql);
  const BoundParams bound(params);
  pg_result* result =
      PQexecParams(conn_, text.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                   bound.lengths.data(), bound.formats.data(), format == ResultFormat::binary);
  if (result != nullptr) refuse_copy(result);
  if (result == nullptr || !returns_rows_or_ok(result)) fail(result);
  return Result(result);
}

void Connection::execute_script(const std::string& sql) {
  // PQexec runs the statements in order, stops at the first failure and returns the last result,
  // so rows of earlier statements are dropped. Outside an explicit transaction block the server
  // runs the string as one transaction.
  pg_result* result = PQexec(conn_, sql.c_str());
  if (result != nullptr) refuse_copy(result);
  if (result == nullptr || !returns_rows_or_ok(result)) fail(result);
  PQclear(result);
}

// Can be called again with the same name and SQL at no cost, as the second call finds the name in
// prepared_ and sends nothing. The name is recorded after the server has accepted the statement,
// so a failed attempt can be repeated.
void Connection::prepare(const std::string& name, std::string_view sql) {
  if (const auto it = prepared_.find(name); it != prepared_.end()) {
    if (it->second == sql) return;
    throw std::invalid_argument("statement " + name + " is already prepared with other SQL");
  }
  const std::string text(sql);
  checked(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr), PGRES_COMMAND_OK);
  prepared_.emplace(name, text);
}

Result Connection::execute_prepared(const std::string& name, std::span<const Param> params,
                                    ResultFormat format) {
  if (!is_prepared(name)) throw std::invalid_argument("statement " + name + " is not prepared");
  const BoundParams bound(params);
  // No parameter types are sent here: they were fixed when the statement was prepared, where the
  // server inferred them from the SQL.
  pg_result* result =
      PQexecPrepared(conn_, name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                     bound.formats.data(), format == ResultFormat::binary);
  if (result != nullptr) refuse_copy(result);
  if (result == nullptr || !returns_rows_or_ok(result)) fail(result);
  return Result(result);
}

// Sends the rows that produce writes and returns the server's count of stored rows. The connection
// is in COPY mode while the callback runs, so the callback cannot run other statements on it.
std::int64_t Connection::copy_in(std::string_view copy_sql,
                                 const std::function<void(CopyWriter&)>& produce) {
  const std::string text(copy_sql);
  checked(PQexec(conn_, text.c_str()), PGRES_COPY_IN);
  std::exception_ptr failure;
  try {
    CopyWriter writer(conn_);
    produce(writer);
    writer.finish();
  } catch (...) {
    // The exception is kept while the COPY is shut down and then rethrown, so the caller sees the
    // original cause and not the server's report of an aborted COPY.
    failure = std::current_exception();
  }
  if (failure) {
    // Abort the COPY so that nothing is stored, then read the server's answer to it.
    if (PQputCopyEnd(conn_, "COPY aborted by the client") == 1) {
      while (pg_result* r = PQgetResult(conn_)) PQclear(r);
    }
    std::rethrow_exception(failure);
  }
  // Sending the end marker does not mean success: constraint and data errors may arrive with the
  // results that follow, so those are read to the end.
  if (PQputCopyEnd(conn_, nullptr) != 1) fail(nullptr);
  std::optional<Result> outcome;
  while (pg_result* r = PQgetResult(conn_)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      while (pg_result* rest = PQgetResult(conn_)) PQclear(rest);
      // The other results are cleared first because fail throws, and unread ones would block the
      // next statement. fail frees r itself.
      fail(r);
    }
    outcome.emplace(r);
  }
  if (!outcome) fail(nullptr);
  return outcome->affected_rows();
}

// Delivers rows while they stream in and returns the number parsed. After a failure in the
// callback or the parser, the remaining data is still read but no longer parsed, which brings the
// connection back to normal use.
std::int64_t Connection::copy_out(std::string_view copy_sql,
                                  const std::function<void(const CopyRow&)>& on_row) {
  const std::string text(copy_sql);
  checked(PQexec(conn_, text.c_str()), PGRES_COPY_OUT);
  CopyParser parser;
  std::exception_ptr failure;
  const std::function<void(const CopyRow&)> deliver = [&](const CopyRow& row) {
    // One chunk may hold several rows. After the callback has thrown, the rest of them are
    // skipped, so it is not called again.
    if (failure) return;
    try {
      on_row(row);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  for (;;) {
    char* chunk = nullptr;
    const int length = PQgetCopyData(conn_, &chunk, 0);
    if (length == -1) break;  // done: the final result follows
    if (length < 0) fail(nullptr);
    // libpq allocates a new buffer for each chunk; the owner frees it at the end of the round,
    // including when the parser throws. Views into the chunk are invalid after that.
    std::unique_ptr<char, decltype(&PQfreemem)> owned(chunk, &PQfreemem);
    if (!failure) {
      try {
        parser.feed(std::string_view(chunk, static_cast<std::size_t>(length)), deliver);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  std::optional<pg_result*> error;
  while (pg_result* r = PQgetResult(conn_)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !error) {
      // The first error is kept for fail and later results are freed, so that reading can go on
      // until libpq is idle.
      error = r;
    } else {
      PQclear(r);
    }
  }
  // The order decides which cause is reported: a server error comes first, then the callback's or
  // parser's exception, and last a missing trailer, which may be a mere consequence of the other
  // two.
  if (error) fail(*error);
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Input is read and the queue checked before the deadline, so a time-out of 0 still returns a
    // notification that has already arrived.
    if (PQconsumeInput(conn_) == 0) fail(nullptr);
    if (PGnotify* n = PQnotifies(conn_)) {
      // The fields are copied first, as PQfreemem releases the structure and its strings together.
      Notification notification{n->relname, n->extra != nullptr ? n->extra : "", n->be_pid};
      PQfreemem(n);
      return notification;
    }
    // Rounding up turns a remaining 0.4 ms into a wait of 1 ms; rounding down would give 0 and
    // return before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (fd.fd < 0) fail(nullptr);
    // The cap keeps a long wait within the range of int. A wait of 150 s runs as rounds of 60, 60
    // and 30 s, since the loop works out the remaining time again after each one.
    const int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    if (::poll(&fd, 1, wait) < 0 && errno != EINTR) {
      throw PgError(std::string("poll failed: ") + std::strerror(errno));
    }
  }
}

bool Connection::is_healthy_idle() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // A connection inside a transaction is refused even if it works, because its next user would
  // join that transaction.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // An idle connection has nothing to read unless the server closed it (or a notification
  // came, which reading keeps queued for PQnotifies).
  // A server ending the connection sends an error first and then closes it; a few rounds read
  // both (the close is what libpq takes as the loss).
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return false;
  // A poll time of 0 makes this a check without waiting, and the limit of 4 rounds ends it even if
  // data keeps coming.
  for (int round = 0; round < 4 && ::poll(&fd, 1, 0) > 0; ++round) {
    if (PQconsumeInput(conn_) == 0) return false;
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::is_open() const {
  return PQstatus(conn_) == CONNECTION_OK;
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
  // Cleared before the statement is sent, so that if COMMIT throws, the destructor does not try to
  // roll back a transaction whose outcome the server has already decided or can no longer report.
  open_ = false;
  const Result result = conn_.execute("COMMIT");  // throws with the server's reason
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
