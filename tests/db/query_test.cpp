/*
 * Exercises the database query helpers against a scratch database reached as superuser: how server
 * errors are rendered with a caret under the offending character, how batches and transactions run
 * and commit or roll back, and how the row readers convert results. Each test builds its own
 * Connected fixture, so no state carries between tests. Several checks read the libpq transaction
 * status afterwards, showing that a helper leaves the session idle rather than in an open or
 * aborted transaction.
 */
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "db_test_util.hpp"

namespace kelm {
namespace {

using dbtest::query_one;
using kelm::testing::error_of;
using kelm::testing::ScratchDatabase;

// Member order matters: db is declared first, so the scratch database exists before
// connect_superuser runs on its name. Members are destroyed in reverse, so the client goes before
// the database object.
struct Connected {
    ScratchDatabase db{"query"};
    DatabaseClient client = testing::connect_superuser(db.name());
};

TEST(DbRenderError, PointsIntoTheStatementByCharacters) {
    Connected c;
    struct Case {
        std::string sql;
        std::string expected;
    };
    // Columns count characters, not bytes. In the third case, nosuchcol starts at character 19:
    // 's' through 't' are 1 to 6, the space is 7, the quote is 8, 'h' is 9, "é" is 10, and so on
    // to 'n' at 19. The caret line is the four-space indent plus 18 spaces.
    const Case cases[] = {
        {"selec 1", "syntax error at or near \"selec\"\nat line 1, column 1:\n    selec 1\n    ^"},
        // Line 3 alone; "é" is two bytes but one column.
        {"select 1;\nselect 2;\nselect 'h\xc3\xa9llo' || nosuchcol;\nselect 4;",
         "column \"nosuchcol\" does not exist\nat line 3, column 19:\n    select 'h\xc3\xa9llo' || nosuchcol;\n    " +
             std::string(18, ' ') + "^"},
        // The server points one past the last character.
        {"select 1 +",
         "syntax error at end of input\nat line 1, column 11:\n    select 1 +\n    " + std::string(10, ' ') + "^"},
        // Detail and hint, no position.
        {"do $$ begin raise exception 'boom' using detail = 'some detail', hint = 'a hint'; end $$",
         "boom\nDETAIL: some detail\nHINT: a hint"},
    };
    // All cases share one connection. If a failed batch left the session in an aborted
    // transaction, the next case's message would not match.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        Error e = error_of([&] { execute_batch(c.client, k.sql); });
        EXPECT_EQ(e.chain().size(), 1u);  // no context of its own
        EXPECT_EQ(e.message(), k.expected);
    }
    // Past the end of a text that ends in a line break: the empty last line.
    ServerErrorRecord record{"m", std::nullopt, std::nullopt, 99};
    EXPECT_EQ(render_db_error(PgClientError{"client text", record}, "a\nb\n").message(),
              "m\nat line 3, column 1:\n    \n    ^");
    // A "\r" before the line break stays in the line.
    record.position = 4;
    EXPECT_EQ(render_db_error(PgClientError{"client text", record}, "ab\r\ncd").message(),
              "m\nat line 1, column 4:\n    ab\r\n       ^");
    // Position 0 means the record carries no position, so only the server message is shown.
    record.position = 0;
    EXPECT_EQ(render_db_error(PgClientError{"client text", record}, "x").message(), "m");
    // Without a server record, the client's own text is the whole message and the SQL is not
    // consulted.
    EXPECT_EQ(render_db_error(PgClientError{"client text", std::nullopt}, "x").message(), "client text");
}

TEST(DbExecuteInTransaction, CommitsOrLeavesNothing) {
    Connected c;
    Error e = error_of([&] {
        execute_in_transaction(c.client, "create table t (x int);\ninsert into t values (1);\nselect 1 / 0;");
    });
    EXPECT_EQ(e.message(), "division by zero");
    EXPECT_EQ(PQtransactionStatus(c.client.get()), PQTRANS_IDLE);
    EXPECT_FALSE(query_exists(c.client, "select 1 from pg_class where relname = 't'"));

    execute_in_transaction(c.client, "create table t (x int);\ninsert into t values (1), (2);");
    // A second session sees both rows, so the work was committed, not merely visible inside the
    // first session.
    DatabaseClient other = testing::connect_superuser(c.db.name());
    EXPECT_EQ(query_one(other, "select count(*)::text from t"), "2");
    EXPECT_EQ(PQtransactionStatus(c.client.get()), PQTRANS_IDLE);
}

TEST(DbExecuteBatch, RunsManyStatementsAndStaysUsable) {
    Connected c;
    execute_batch(c.client, "create table a (x int); insert into a values (1); insert into a values (2);");
    EXPECT_EQ(query_one(c.client, "select sum(x)::text from a"), "3");

    // A COPY from standard input cannot be served; it must fail, not hang.
    Error e = error_of([&] { execute_batch(c.client, "copy a from stdin"); });
    EXPECT_NE(e.message().find("not supported"), std::string::npos) << e.message();
    // The outbound direction completes without throwing.
    execute_batch(c.client, "copy a to stdout");
    // A NUL byte would cut the text short in libpq: refused instead.
    const char with_nul[] = "insert into a values (5)\0; drop table a";
    // sizeof counts the array's terminating NUL, so subtracting 1 keeps only the embedded one. The
    // count of 2 afterwards shows that neither the insert nor the drop ran.
    EXPECT_THROW(execute_batch(c.client, std::string(with_nul, sizeof with_nul - 1)), Error);
    EXPECT_EQ(query_one(c.client, "select count(*)::text from a"), "2");

    // Server notices are not printed.
    ::testing::internal::CaptureStderr();
    // Both the notice and the warning are raised here. The drop on the next line also draws a
    // server notice, since the table does not exist.
    execute_batch(c.client, "do $$ begin raise notice 'hello'; raise warning 'careful'; end $$");
    execute_in_transaction(c.client, "drop table if exists nothing_here");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Whatever kelm's own reading of a text says, the server runs at most one
// statement of it: with backslashes as escapes, this is an update and a drop.
TEST(DbExecuteStatement, TheServerRefusesASecondStatementHoweverItReadsQuotes) {
    Connected c;
    execute_batch(c.client, "create table t (note text); create table victim (id int);\n"
                            "set standard_conforming_strings = off;");
    // With standard_conforming_strings off, a backslash escapes the following quote, so the
    // statement below can be read as more than one command.
    EXPECT_TRUE(backslashes_escape(c.client));
    const std::string message =
        error_of([&] { execute_statement(c.client, "insert into t values ('a\\''); drop table victim; --')"); })
            .message();
    EXPECT_NE(message.find("cannot insert multiple commands into a prepared statement"), std::string::npos)
        << message;
    // The drop never ran: victim is still listed.
    EXPECT_EQ(query_one(c.client, "select count(*)::text from pg_tables where tablename = 'victim'"), "1");
    // In an E'' string, "\\'" becomes a single quote, which the read-back below confirms.
    execute_statement(c.client, "insert into t values (E'one \\' quote')");
    EXPECT_EQ(query_one(c.client, "select note from t"), "one ' quote");
}

TEST(DbQueryStrings, TrimmedTextWithoutNulls) {
    Connected c;
    // Five rows go in and four strings come out. The null row is dropped, and spaces, tabs, U+00A0
    // and U+3000 are trimmed from both ends. The empty string is kept, in query order.
    EXPECT_EQ(query_strings(c.client, "select v from (values (1, null::text), (2, '  padded \t'), (3, 'plain'), "
                                      "(4, E'\\u00a0nbsp\\u3000'), (5, '')) as t(n, v) order by n"),
              (std::vector<std::string>{"padded", "plain", "nbsp", ""}));
    EXPECT_TRUE(query_strings(c.client, "select 'x'::text where false").empty());
    // name and varchar columns are accepted as text.
    EXPECT_EQ(query_strings(c.client, "select 'n'::name union all select 'v'::varchar"),
              (std::vector<std::string>{"n", "v"}));

    // An integer column is refused, wrapped in a context message naming column 0.
    Error not_text = error_of([&] { query_strings(c.client, "select 42"); });
    EXPECT_EQ(not_text.chain().front(), "reading query result column 0 as text");
    Error two = error_of([&] { query_strings(c.client, "select 'a'; select 'b'"); });
    EXPECT_EQ(two.chain().size(), 1u);
    EXPECT_EQ(two.message(), "cannot insert multiple commands into a prepared statement");
    Error bad = error_of([&] { query_strings(c.client, "select nope"); });
    // "nope" starts at column 8, so the caret follows the four-space indent and 7 more spaces.
    EXPECT_EQ(bad.message(), "column \"nope\" does not exist\nat line 1, column 8:\n    select nope\n           ^");
}

TEST(DbQueryExists, AnyRowCounts) {
    Connected c;
    // A single null value still counts as a row.
    EXPECT_TRUE(query_exists(c.client, "select null"));
    EXPECT_TRUE(query_exists(c.client, "select 1, 2 from generate_series(1, 3)"));
    EXPECT_FALSE(query_exists(c.client, "select 1 where false"));
    EXPECT_THROW(query_exists(c.client, "select from nowhere"), Error);
}

TEST(DbNormalizeSetting, ServerSpellingWithoutChange) {
    Connected c;
    const std::string before = query_one(c.client, "select current_setting('work_mem')");
    // The value is read back in the server's spelling: 2048kB comes back as 2MB. The set_config
    // third argument, true, makes the change local to the transaction.
    EXPECT_EQ(normalize_setting(c.client, "select set_config('work_mem', '2048kB', true)", "work_mem"), "2MB");
    EXPECT_EQ(normalize_setting(c.client, "set local search_path = a,   \"B\"", "search_path"), "a, \"B\"");
    // The setting reverted because the transaction used for normalizing does not persist its local
    // changes.
    EXPECT_EQ(query_one(c.client, "select current_setting('work_mem')"), before);
    EXPECT_EQ(PQtransactionStatus(c.client.get()), PQTRANS_IDLE);

    Error bad_value = error_of([&] { normalize_setting(c.client, "set local work_mem = 'lots'", "work_mem"); });
    EXPECT_EQ(bad_value.chain().size(), 1u);
    // rfind with start 0 is a prefix test, so only the start of the message must match.
    EXPECT_EQ(bad_value.message().rfind("invalid value for parameter \"work_mem\": \"lots\"", 0), 0u)
        << bad_value.message();
    EXPECT_EQ(PQtransactionStatus(c.client.get()), PQTRANS_IDLE);

    Error unknown = error_of([&] { normalize_setting(c.client, "select 1", "no_such_setting"); });
    // Unlike a bad value, an unknown setting name fails in the read-back, so it gains a context
    // message naming current_setting.
    EXPECT_EQ(unknown.chain(), (std::vector<std::string>{"reading current_setting(no_such_setting)",
                                                         "unrecognized configuration parameter \"no_such_setting\""}));
    EXPECT_EQ(PQtransactionStatus(c.client.get()), PQTRANS_IDLE);
}

}  // namespace
}  // namespace kelm
