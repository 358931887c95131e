#pragma once
// The few ways the rest of the program talks to a DatabaseClient, and the one
// place where a server error becomes the program's message. Nothing here
// retries or sets a time-out.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "model/error.hpp"

namespace kelm {

// The server's error record, as far as it is shown.
struct ServerErrorRecord {
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
    // 1-based character index into the statement text that was sent; a
    // position inside a query the server generated itself is not kept.
    std::optional<std::size_t> position;
};

// A failure reported by libpq: its own text, and the server's record when the
// server sent one.
struct PgClientError {
    std::string text;
    std::optional<ServerErrorRecord> server;
};

// From a failed result (or, when `result` is null, from the connection).
PgClientError pg_client_error(PGconn* conn, const PGresult* result);

// The server's message, "DETAIL: " and "HINT: " lines, and where the position
// points: "at line L, column C:" with the line and a caret under the
// character, both indented by four spaces. Columns count characters.
Error render_db_error(const PgClientError& error, std::string_view sql);

// One simple-query batch (any number of statements), outside a transaction.
void execute_batch(DatabaseClient& client, std::string_view sql);

// Exactly one statement, through the extended query protocol: the server
// itself refuses text that holds more than one, however it reads quotes and
// backslashes, so nothing can ride along behind the statement meant.
void execute_statement(DatabaseClient& client, std::string_view sql);

// The first of a run of statements that failed: its index and the rendered
// server error.
struct StatementFailure {
    std::size_t index = 0;
    Error error;
};

// Each statement alone through the extended query protocol, as
// execute_statement sends it, but pipelined: they go out in batches, each
// ended by a sync, and the server runs them in order without waiting for
// the client between them. Stops at the first failure (nothing after it
// runs). Inside a transaction block, which a sync does not end; outside one
// a batch would be one implicit transaction, so call it inside.
std::optional<StatementFailure> execute_statements(DatabaseClient& client, const std::vector<std::string>& statements);

// The batch inside its own transaction; nothing is left behind on failure.
void execute_in_transaction(DatabaseClient& client, std::string_view sql);

// Runs `body` between begin and commit on `client`; an error escaping `body`
// rolls the transaction back. Contexts: "beginning transaction", "committing
// transaction".
void in_transaction(DatabaseClient& client, const std::function<void()>& body);

// One statement without parameters: column 0 of each row as text, trimmed of
// surrounding whitespace, NULLs left out, in row order.
std::vector<std::string> query_strings(DatabaseClient& client, std::string_view sql);

// One statement with `params` as its parameters ($1, $2, ...): its rows, to
// be read by column name (ResultRows). A server error is rendered as for
// every other statement.
ResultRows query_result(DatabaseClient& client, std::string_view sql, const std::vector<std::string>& params = {});

// One row of a result: each column's text, absent for NULL.
using QueryRow = std::vector<std::optional<std::string>>;

// One statement with `params` as its parameters ($1, $2, ...): every row,
// each with exactly `columns` columns (a result of another shape is an
// error, never a row skipped), values as the server sends them (no
// trimming). Values must be text the database can hold (valid UTF-8).
std::vector<QueryRow> query_rows(DatabaseClient& client, std::string_view sql, std::size_t columns,
                                 const std::vector<std::string>& params = {});

// Column `i` of a row read by query_rows: its text, or an error naming the
// column when it is NULL.
const std::string& column_text(const QueryRow& row, std::size_t i);

// Whether one statement without parameters returns at least one row.
bool query_exists(DatabaseClient& client, std::string_view sql);

// Whether the server reads a backslash in a '...' literal as an escape
// (standard_conforming_strings off), as libpq last heard from it. kelm's
// parser reads literals as the standard says.
bool backslashes_escape(DatabaseClient& client);

// How the server spells a setting's value: runs `set_sql` (which sets it for
// the transaction only) and reads current_setting(name) back, then rolls back.
std::string normalize_setting(DatabaseClient& client, std::string_view set_sql, const std::string& name);

}  // namespace kelm
