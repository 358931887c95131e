/*
 * Sends statements through libpq and turns each result into values or one rendered Error. Every
 * single-statement and batch path goes through run: it sends with a given call, reads every
 * result, keeps the last success and the first failure, and ends any COPY the statements start.
 * While the server is busy, wait_for_result lets the client's lock-wait probe run, so a
 * lock-timeout error can name the lock. execute_statements instead pipelines batches of 200
 * through Pipeline and run_pipelined. TransactionGuard and Pipeline each undo their state in a
 * destructor unless marked ended, so callers mark them before a commit or once the sync result is
 * read.
 */
#include "db/query.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace kelm {
namespace {

// Lets ResultPtr own a PGresult so it is cleared on every path, including when an exception leaves
// run or a caller.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// What one sent query came to: its last result, or the first failure.
struct Outcome {
    // Null whenever error is set, because run resets it on failure, so callers check error first.
    ResultPtr result;
    std::optional<PgClientError> error;
    // What the statement was waiting to lock when the server gave up on the
    // wait (lock_timeout), as far as the connection's probe saw it.
    std::optional<std::string> lock_waited_for;
};

// The SQLSTATE the server reports when a lock wait gives up; only then is the probe's last answer
// attached to the error.
constexpr std::string_view kLockNotAvailable = "55P03";

// Blocks until the next result can be read without blocking, asking the
// probe every quarter second what the statement is waiting to lock; the last
// answer is kept. Without a probe PQgetResult does the waiting itself.
void wait_for_result(PGconn* conn, const LockWaitProbe* probe, std::optional<std::string>& waited_for) {
    // With an absent or empty probe this returns at once; PQgetResult then blocks on its own and
    // waited_for stays unchanged.
    if (probe == nullptr || !*probe) return;
    const int fd = PQsocket(conn);
    // Loops while libpq still lacks a complete result; a negative socket skips the wait and leaves
    // the failure to PQgetResult.
    while (fd >= 0 && PQisBusy(conn) == 1) {
        pollfd p{fd, POLLIN, 0};
        // With a 250 ms timeout, each quiet quarter second calls the probe once. An empty answer
        // keeps the earlier one, so a lock seen once is not lost when a later probe sees nothing.
        const int ready = ::poll(&p, 1, 250);
        // EINTR just polls again; any other poll error stops waiting and lets PQgetResult block
        // instead.
        if (ready < 0 && errno != EINTR) return;
        if (ready == 0) {
            if (auto what = (*probe)()) waited_for = std::move(what);
            continue;
        }
        // Reads what arrived so PQisBusy can change; a read failure ends the wait and leaves the
        // failure to PQgetResult.
        if (PQconsumeInput(conn) == 0) return;
    }
}

// libpq's messages end in a newline; only trailing newlines, carriage returns and blanks are
// removed.
std::string trim_trailing_newlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// One field of a result's error record, or none when the server did not send it.
std::optional<std::string> field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// libpq takes C strings: a NUL byte would silently cut the statement short.
std::optional<PgClientError> nul_byte_error(std::string_view text) {
    // Searches the whole view, since a string_view can hold NUL bytes that c_str() would stop at.
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return PgClientError{"query text contains a NUL byte", std::nullopt};
}

// Sends with `send` and collects every result. A COPY that the statements
// start is ended at once, so the connection never waits for data that will
// not come.
template <class Send>
Outcome run(PGconn* conn, const LockWaitProbe* probe, Send&& send) {
    Outcome out;
    std::optional<std::string> waited_for;
    // A failed send has no result to read, so the error comes from the connection's message.
    if (!send()) {
        out.error = pg_client_error(conn, nullptr);
        // Whatever libpq had started is drained so the connection stays usable.
        while (PGresult* r = PQgetResult(conn)) PQclear(r);
        return out;
    }
    ResultPtr failed;
    // Reads until PQgetResult returns null, so the connection is idle afterwards whatever
    // happened.
    for (;;) {
        wait_for_result(conn, probe, waited_for);
        PGresult* raw = PQgetResult(conn);
        if (raw == nullptr) break;
        ResultPtr r(raw);
        switch (PQresultStatus(raw)) {
            case PGRES_COPY_IN:
                // Ending a COPY FROM STDIN with an error message makes the server fail the
                // statement; that error result comes on a later turn of the loop and becomes the
                // failure.
                PQputCopyEnd(conn, "COPY from standard input is not supported here");
                break;
            case PGRES_COPY_OUT: {
                char* buf = nullptr;
                while (PQgetCopyData(conn, &buf, 0) > 0) PQfreemem(buf);
                break;
            }
            case PGRES_COPY_BOTH:
            case PGRES_BAD_RESPONSE:
            case PGRES_NONFATAL_ERROR:
            case PGRES_FATAL_ERROR:
                // Only the first failure is kept; later ones in a multi-statement batch are
                // cleared with their ResultPtr.
                if (!failed) failed = std::move(r);
                break;
            default:
                // Each success replaces the previous one, so "select 1; select 2" yields the
                // result of select 2.
                out.result = std::move(r);
                break;
        }
    }
    if (failed) {
        out.error = pg_client_error(conn, failed.get());
        // The probe's answer is attached only for a lock-timeout failure and dropped for any other
        // error.
        if (field(failed.get(), PG_DIAG_SQLSTATE) == kLockNotAvailable) out.lock_waited_for = std::move(waited_for);
        out.result.reset();
    } else if (!out.result) {
        // With neither a failure nor a result, the connection's message is used, falling back to
        // "the server sent no result".
        out.error = pg_client_error(conn, nullptr);
    }
    return out;
}

Outcome run_simple(PGconn* conn, std::string_view sql, const LockWaitProbe* probe = nullptr) {
    // Rejected before anything is sent, with the result null as on every other failure.
    if (auto e = nul_byte_error(sql)) return Outcome{nullptr, e, std::nullopt};
    std::string text(sql);
    // text keeps a NUL-terminated copy alive during the send, since sql need not be terminated.
    return run(conn, probe, [&] { return PQsendQuery(conn, text.c_str()) == 1; });
}

Outcome run_extended(PGconn* conn, std::string_view sql, const std::vector<std::string>& params = {},
                     const LockWaitProbe* probe = nullptr) {
    if (auto e = nul_byte_error(sql)) return Outcome{nullptr, e, std::nullopt};
    for (const auto& p : params) {
        // Each parameter also goes out as a C string, so each is checked too.
        if (auto e = nul_byte_error(p)) return Outcome{nullptr, e, std::nullopt};
    }
    std::string text(sql);
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    return run(conn, probe, [&] {
        // Null types, lengths and formats send every parameter as text with a server-inferred
        // type; the final 0 asks for text results. Even with no parameters this is the extended
        // protocol, which refuses more than one statement.
        return PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.empty() ? nullptr : values.data(), nullptr, nullptr, 0) == 1;
    });
}

// The rendered server error, and the lock it gave up on when the probe saw it.
Error outcome_error(const Outcome& out, std::string_view sql) {
    Error e = render_db_error(*out.error, sql);
    if (out.lock_waited_for) e.add_context(fmt::format("waiting for a lock on {}", *out.lock_waited_for));
    return e;
}

void run_batch(DatabaseClient& client, std::string_view sql) {
    // Uses the simple protocol, so sql may hold several statements; passing the client's probe
    // lets a lock timeout name the lock.
    Outcome out = run_simple(client.get(), sql, &client.lock_wait_probe());
    if (out.error) throw outcome_error(out, sql);
}

// Rolls back unless told the transaction has ended.
class TransactionGuard {
public:
    explicit TransactionGuard(DatabaseClient& client) : client_(client) {}
    ~TransactionGuard() {
        // The rollback's outcome is dropped, so the destructor raises nothing of its own while an
        // error unwinds.
        if (!ended_) run_simple(client_.get(), "rollback");
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    void ended() { ended_ = true; }

private:
    DatabaseClient& client_;
    bool ended_ = false;
};

// True for every byte except a UTF-8 continuation byte (10xxxxxx), so counting these counts
// characters: "é" (0xC3 0xA9) counts as one.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += is_lead_byte(c) ? 1 : 0;
    return n;
}

// Decodes the code point starting at `i` of valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    // The lead byte sets the length: 0xC3 gives 2, 0xE2 gives 3, and 0xF0 or above gives 4.
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Keeps the lead byte's payload bits, e.g. mask 0x7F >> 2 = 0x1F for two bytes; 0xC3 0xA9 then
    // decodes as (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> len);
    // Stops at the string's end, so a cut-off sequence yields a partial value instead of reading
    // past s.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode white space, not just ASCII, stepping by whole code points: a trailing U+00A0
// (0xC2 0xA0) is removed as one character.
std::string trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && !is_lead_byte(s[start])) --start;
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool is_text_type(Oid type) {
    switch (type) {
        case 25:    // text
        case 1043:  // varchar
        case 1042:  // bpchar
        case 19:    // name
        case 705:   // unknown
            return true;
        default:
            return false;
    }
}

// Column 0 of one row as text; throws when it cannot be read as text.
std::optional<std::string> column0_text(const PGresult* result, int row) {
    // Shape and type are checked before the value, so a non-text column fails even when every row
    // is NULL.
    if (PQnfields(result) < 1) throw Error("the result has no column 0");
    Oid type = PQftype(result, 0);
    if (!is_text_type(type)) throw Error(fmt::format("column 0 has type oid {}, which is not a text type", type));
    if (PQgetisnull(result, row, 0)) return std::nullopt;
    std::string value(PQgetvalue(result, row, 0), static_cast<std::size_t>(PQgetlength(result, row, 0)));
    // A value that lossy_utf8 would alter is rejected rather than passed on changed.
    if (lossy_utf8(value) != value) throw Error("the value is not valid UTF-8");
    return value;
}

}  // namespace

// Without a result the text is the connection's last message. With one, it is the result's
// message, plus a ServerErrorRecord only when the server sent both a primary message and a
// SQLSTATE.
PgClientError pg_client_error(PGconn* conn, const PGresult* result) {
    PgClientError e;
    if (result == nullptr) {
        e.text = trim_trailing_newlines(conn != nullptr ? PQerrorMessage(conn) : "no connection");
        if (e.text.empty()) e.text = "the server sent no result";
        return e;
    }
    e.text = trim_trailing_newlines(PQresultErrorMessage(result));
    auto message = field(result, PG_DIAG_MESSAGE_PRIMARY);
    if (message && field(result, PG_DIAG_SQLSTATE)) {
        ServerErrorRecord record;
        record.message = *message;
        record.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
        record.hint = field(result, PG_DIAG_MESSAGE_HINT);
        if (auto pos = field(result, PG_DIAG_STATEMENT_POSITION)) {
            char* end = nullptr;
            unsigned long long p = std::strtoull(pos->c_str(), &end, 10);
            // Kept only when the whole field parses as a decimal number: "12" gives 12, while
            // "12a" or "" gives none.
            if (end != pos->c_str() && *end == '\0') record.position = static_cast<std::size_t>(p);
        }
        e.server = std::move(record);
    }
    if (e.text.empty()) e.text = e.server ? e.server->message : "unknown database error";
    return e;
}

Error render_db_error(const PgClientError& error, std::string_view sql) {
    if (!error.server) return Error(error.text);
    const ServerErrorRecord& s = *error.server;
    std::string text = s.message;
    if (s.detail) text += fmt::format("\nDETAIL: {}", *s.detail);
    if (s.hint) text += fmt::format("\nHINT: {}", *s.hint);
    // Position 0 would point before the text, so only positions of 1 or more are shown.
    if (s.position && *s.position >= 1) {
        std::size_t p = *s.position;
        std::size_t offset = sql.size();
        std::size_t seen = 0;
        for (std::size_t i = 0; i < sql.size(); ++i) {
            // Finds the byte offset of the p-th character; a position past the end leaves offset
            // at sql.size(), putting the caret just after the last line.
            if (is_lead_byte(sql[i]) && ++seen == p) {
                offset = i;
                break;
            }
        }
        std::string_view before = sql.substr(0, offset);
        std::size_t line = 1;
        for (char c : before) line += c == '\n' ? 1 : 0;
        std::size_t last_newline = before.rfind('\n');
        std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
        std::size_t line_end = sql.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = sql.size();
        std::string_view line_text = sql.substr(line_start, line_end - line_start);
        std::size_t column = 1 + count_chars(sql.substr(line_start, offset - line_start));
        std::string caret = fmt::format("{}^", std::string(column - 1, ' '));
        text += "\n";
        text += fmt::format("at line {}, column {}:\n    {}\n    {}", line, column, line_text, caret);
    }
    return Error(text);
}

void execute_batch(DatabaseClient& client, std::string_view sql) { run_batch(client, sql); }

bool backslashes_escape(DatabaseClient& client) {
    const char* value = PQparameterStatus(client.get(), "standard_conforming_strings");
    // libpq reports the value the server last sent; a null (never reported) counts as standard
    // strings.
    return value != nullptr && std::string_view(value) == "off";
}

void execute_statement(DatabaseClient& client, std::string_view sql) {
    // Any rows the statement returns are discarded.
    Outcome out = run_extended(client.get(), sql, {}, &client.lock_wait_probe());
    if (out.error) throw outcome_error(out, sql);
}

namespace {

// Leaves pipeline mode on every path: what was sent is synced and its
// results read, so the connection is idle again (a rollback can follow).
class Pipeline {
public:
    explicit Pipeline(PGconn* conn) : conn_(conn) {
        // Throws when the connection cannot enter pipeline mode, for instance when it is not idle.
        if (PQenterPipelineMode(conn_) != 1) throw Error(pg_client_error(conn_, nullptr).text);
    }
    ~Pipeline() {
        // If the sync result was never read, this sends a sync when none went out and drains
        // results up to it. An ended pipeline skips this because its sync result was already
        // consumed.
        if (!ended_ && (synced_ || PQpipelineSync(conn_) == 1)) {
            // Two nulls in a row: nothing more is coming.
            int nulls = 0;
            // The status check keeps a broken connection from holding the loop open.
            while (nulls < 2 && PQstatus(conn_) == CONNECTION_OK) {
                PGresult* r = PQgetResult(conn_);
                if (r == nullptr) {
                    ++nulls;
                    continue;
                }
                nulls = 0;
                const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
                PQclear(r);
                if (sync) break;
            }
        }
        // Reached on every path; the draining above is what lets the connection leave pipeline
        // mode idle.
        PQexitPipelineMode(conn_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    void synced() { synced_ = true; }
    void ended() { ended_ = true; }

private:
    PGconn* conn_;
    bool synced_ = false;
    bool ended_ = false;
};

// One batch of statements[from, to): the first failure among them.
std::optional<StatementFailure> run_pipelined(DatabaseClient& client, const std::vector<std::string>& statements,
                                              std::size_t from, std::size_t to) {
    PGconn* conn = client.get();
    Pipeline pipeline(conn);
    for (std::size_t i = from; i < to; ++i) {
        // Only queued here; with zero parameters this is still the extended protocol, so each
        // string must be one statement, and a send failure is charged to statement i.
        if (PQsendQueryParams(conn, statements[i].c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            return StatementFailure{i, render_db_error(pg_client_error(conn, nullptr), statements[i])};
        }
    }
    // A failed sync is charged to the batch's first statement.
    if (PQpipelineSync(conn) != 1) {
        return StatementFailure{from, render_db_error(pg_client_error(conn, nullptr), statements[from])};
    }
    // Tells the destructor a sync is already out, so it drains without sending another.
    pipeline.synced();
    // A null ends one statement's results; statements after a failure come
    // back aborted; the sync's result ends the batch.
    std::optional<StatementFailure> failure;
    std::optional<std::string> waited_for;
    std::size_t i = from;
    int nulls = 0;
    for (;;) {
        wait_for_result(conn, &client.lock_wait_probe(), waited_for);
        ResultPtr r(PQgetResult(conn));
        // One null ends each statement's results and advances i; a second null in a row, or a
        // broken connection, means nothing more is coming.
        if (!r) {
            if (++nulls == 2 || PQstatus(conn) != CONNECTION_OK) {
                // i can run past the batch, so it is clamped to the last statement: with from 0,
                // to 200 and i 200, the failure names 199.
                if (!failure) failure = StatementFailure{std::min(i, to - 1), Error(pg_client_error(conn, nullptr).text)};
                break;
            }
            ++i;
            continue;
        }
        nulls = 0;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_PIPELINE_SYNC) {
            // The sync result means every result was read, so the destructor has nothing to drain.
            pipeline.ended();
            break;
        }
        // Unlike run, a COPY TO STDOUT is counted as a failure here and its data is not read.
        if (status == PGRES_COPY_IN) PQputCopyEnd(conn, "COPY from standard input is not supported here");
        const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                            status == PGRES_NONFATAL_ERROR || status == PGRES_COPY_BOTH || status == PGRES_COPY_OUT;
        // Only the first failure is recorded; the aborted results that follow are not in this
        // list, and reading simply continues to the sync.
        if (failed && !failure && i < to) {
            Outcome out;
            out.error = pg_client_error(conn, r.get());
            if (field(r.get(), PG_DIAG_SQLSTATE) == kLockNotAvailable) out.lock_waited_for = waited_for;
            failure = StatementFailure{i, outcome_error(out, statements[i])};
        }
    }
    return failure;
}

}  // namespace

std::optional<StatementFailure> execute_statements(DatabaseClient& client, const std::vector<std::string>& statements) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // All statements are checked before any is sent, so a NUL byte anywhere means nothing
        // runs.
        if (auto e = nul_byte_error(statements[i])) return StatementFailure{i, Error(e->text)};
    }
    // A batch's results wait in the socket until it is synced: a few hundred
    // statements keep them well inside its buffer.
    constexpr std::size_t kBatch = 200;
    for (std::size_t from = 0; from < statements.size(); from += kBatch) {
        // Batches run one after another and a failure returns before the next is sent. With 450
        // statements failing at 250, batches 0–199 and 200–399 went out and 400–449 never do.
        if (auto failure = run_pipelined(client, statements, from, std::min(statements.size(), from + kBatch))) {
            return failure;
        }
    }
    return std::nullopt;
}

void execute_in_transaction(DatabaseClient& client, std::string_view sql) {
    in_transaction(client, [&] { run_batch(client, sql); });
}

void in_transaction(DatabaseClient& client, const std::function<void()>& body) {
    with_context("beginning transaction", [&] { run_batch(client, "begin"); });
    // The guard is made only after begin succeeds, so a failed begin rolls nothing back.
    TransactionGuard guard(client);
    body();
    // Marked ended before commit, so a failed commit throws without the destructor sending a
    // rollback.
    guard.ended();
    with_context("committing transaction", [&] { run_batch(client, "commit"); });
}

std::vector<std::string> query_strings(DatabaseClient& client, std::string_view sql) {
    Outcome out = run_extended(client.get(), sql, {}, &client.lock_wait_probe());
    if (out.error) throw outcome_error(out, sql);
    std::vector<std::string> values;
    with_context("reading query result column 0 as text", [&] {
        int rows = PQntuples(out.result.get());
        for (int row = 0; row < rows; ++row) {
            // NULLs are dropped, so the list can be shorter than the row count.
            if (auto value = column0_text(out.result.get(), row)) values.push_back(trim_white_space(*value));
        }
    });
    return values;
}

ResultRows query_result(DatabaseClient& client, std::string_view sql, const std::vector<std::string>& params) {
    Outcome out = run_extended(client.get(), sql, params, &client.lock_wait_probe());
    if (out.error) throw outcome_error(out, sql);
    // release() so ResultPtr no longer clears the result handed to ResultRows.
    return ResultRows(out.result.release());
}

std::vector<QueryRow> query_rows(DatabaseClient& client, std::string_view sql, std::size_t columns,
                                 const std::vector<std::string>& params) {
    const ResultRows result = query_result(client, sql, params);
    // The column count is checked even with zero rows, so a query of the wrong shape fails at
    // once.
    if (static_cast<std::size_t>(result.columns()) != columns) {
        throw Error(fmt::format("the query returned rows of {} column(s), not {}", result.columns(), columns));
    }
    std::vector<QueryRow> rows;
    rows.reserve(static_cast<std::size_t>(result.size()));
    for (int r = 0; r < result.size(); ++r) {
        QueryRow row;
        row.reserve(columns);
        for (int c = 0; c < static_cast<int>(columns); ++c) {
            if (result.null(r, c)) {
                // NULL stays an empty optional, which column_text later rejects by column number.
                row.emplace_back();
                continue;
            }
            std::string value(result.text(r, c));
            if (lossy_utf8(value) != value) throw Error(fmt::format("column {} of a row is not valid UTF-8", c + 1));
            row.emplace_back(std::move(value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const std::string& column_text(const QueryRow& row, std::size_t i) {
    // Messages number columns from 1, so index 0 is reported as column 1.
    if (i >= row.size()) throw Error(fmt::format("a row of {} column(s) has no column {}", row.size(), i + 1));
    if (!row[i]) throw Error(fmt::format("column {} of a row is NULL", i + 1));
    return *row[i];
}

bool query_exists(DatabaseClient& client, std::string_view sql) {
    Outcome out = run_extended(client.get(), sql, {}, &client.lock_wait_probe());
    if (out.error) throw outcome_error(out, sql);
    // Zero rows means false; the rows themselves are never read.
    return PQntuples(out.result.get()) > 0;
}

std::string normalize_setting(DatabaseClient& client, std::string_view set_sql, const std::string& name) {
    // Read only, and the set statement goes through the extended protocol,
    // which takes exactly one statement: whatever the text holds, it can
    // neither write nor end the transaction before the rollback below.
    with_context("beginning GUC-normalization transaction",
                 [&] { run_batch(client, "begin transaction read only"); });
    TransactionGuard guard(client);
    {
        Outcome out = run_extended(client.get(), set_sql, {}, &client.lock_wait_probe());
        if (out.error) throw outcome_error(out, set_sql);
    }
    // A set_sql that ends the transaction (a commit, say) leaves nothing to roll back, so the
    // guard is released before the error names the statement.
    if (PQtransactionStatus(client.get()) != PQTRANS_INTRANS) {
        guard.ended();
        throw Error(fmt::format("the statement ended the GUC-normalization transaction: {}", set_sql));
    }

    constexpr std::string_view read_sql = "select current_setting($1)";
    ResultPtr result = with_context([&] { return fmt::format("reading current_setting({})", name); }, [&] {
        // Run without the lock-wait probe, so its error is rendered without lock context.
        Outcome out = run_extended(client.get(), read_sql, {name});
        if (out.error) throw render_db_error(*out.error, read_sql);
        if (PQntuples(out.result.get()) != 1) throw Error("query returned an unexpected number of rows");
        return std::move(out.result);
    });
    std::string value = with_context([&] { return fmt::format("reading current_setting({}) as text", name); }, [&] {
        auto text = column0_text(result.get(), 0);
        if (!text) throw Error("the value is NULL");
        return *text;
    });

    // Marked ended before the explicit rollback, so a failed rollback is reported once, by
    // run_batch, not retried by the destructor.
    guard.ended();
    with_context("rolling back GUC-normalization transaction", [&] { run_batch(client, "rollback"); });
    return value;
}

}  // namespace kelm
