/*
 * Tests the SQL helpers: quoting, the parse, scan and split wrappers around the parser library,
 * type name rendering, whitespace collapsing and password hiding. Failures are checked through
 * error_chain: the first entry names the step and carries the whole input text, and the second is
 * the library's own message. column_type_text wraps a type in a one-column create table, parses it
 * and hands the column's type node to type_name_text, so type cases go through the same parse path
 * as real column definitions.
 */
#include <gtest/gtest.h>

#include "model/error.hpp"
#include "sql/sql.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using testing::error_chain;

TEST(Quoting, IdentifiersAndLiteralsAreAlwaysQuotedWithQuotesDoubled) {
    // Quoting never depends on the content: even an empty name gets quotes.
    EXPECT_EQ(quote_ident(""), "\"\"");
    EXPECT_EQ(quote_ident("orders"), "\"orders\"");
    EXPECT_EQ(quote_ident("Ab\"c"), "\"Ab\"\"c\"");
    EXPECT_EQ(quote_ident("\"q\""), "\"\"\"q\"\"\"");
    EXPECT_EQ(qualified_name("public", "orders"), "\"public\".\"orders\"");
    EXPECT_EQ(qualified_name("my\"s", "t"), "\"my\"\"s\".\"t\"");
    EXPECT_EQ(quote_literal("it's"), "'it''s'");
    EXPECT_EQ(quote_literal(""), "''");
    // A backslash switches to the E'' form, which reads the same whatever
    // standard_conforming_strings is.
    EXPECT_EQ(quote_literal("a\\b"), "E'a\\\\b'");
    // The leading backslash selects the E'' form. The backslash is doubled and the quote written
    // twice, so the entire input stays one literal.
    EXPECT_EQ(quote_literal("\\'); drop table t; --"), "E'\\\\''); drop table t; --'");
    // quote_idents quotes element by element and keeps the order.
    EXPECT_EQ(quote_idents({"a", "B\"", ""}), (std::vector<std::string>{"\"a\"", "\"B\"\"\"", "\"\""}));
}

TEST(ParseSql, ParsesStatementListsAndReportsFailuresWithTheText) {
    // Empty text and comment-only text both parse to an empty statement list, not an error.
    EXPECT_TRUE(parse_sql("").stmts().empty());
    EXPECT_TRUE(parse_sql("-- only a comment\n").stmts().empty());
    const ParseResult two = parse_sql("create table t (a int); select 1");
    ASSERT_EQ(two.stmts().size(), 2u);
    EXPECT_EQ(two.version(), 150001);
    EXPECT_EQ(two.first_stmt()->node_case, PG_QUERY__NODE__NODE_CREATE_STMT);
    // "create table t (a int);" is 23 bytes, so the second statement's location is 23, the space
    // after the semicolon. The next test adds that the library stops at a NUL byte, so such text
    // must fail rather than parse as its prefix.
    EXPECT_EQ(two.stmts()[1]->stmt_location, 23);

    // The first chain entry repeats the whole input after "parsing SQL:\n", so a failure can be
    // matched to its text.
    EXPECT_EQ(error_chain([] { parse_sql("select from where"); }),
              (std::vector<std::string>{"parsing SQL:\nselect from where",
                                        "Invalid statement: syntax error at or near \"where\""}));
    // The library cannot see past a NUL byte; such text must not parse as its prefix.
    EXPECT_EQ(error_chain([] { parse_sql(std::string("select 1;\0select 2", 18)); }),
              (std::vector<std::string>{std::string("parsing SQL:\nselect 1;\0select 2", 31),
                                        "nul byte found in provided data at position: 9"}));
}

TEST(ScanSql, TokensByOffsetAndFailureChain) {
    // '(' appears as a literal, inside a comment and as a quoted identifier; only the call's own
    // parentheses are tokens.
    const std::string sql = "select f( '(' /* ( */, \"(\")";
    const ScanResult scanned = scan_sql(sql);
    std::vector<int> parens;
    for (const PgQuery__ScanToken* t : scanned.tokens()) {
        // The ASCII_40 and ASCII_41 token kinds are the single-character tokens '(' and ')'.
        if (t->token == PG_QUERY__TOKEN__ASCII_40 || t->token == PG_QUERY__TOKEN__ASCII_41) parens.push_back(t->start);
    }
    // Offsets 8 and 26 are the call's opening and closing parentheses. The other '(' characters
    // sit inside the literal, the comment and the quoted name.
    EXPECT_EQ(parens, (std::vector<int>{8, 26}));
    EXPECT_EQ(error_chain([] { scan_sql("select 'abc"); }),
              (std::vector<std::string>{"scanning SQL:\nselect 'abc",
                                        "Error scanning: unterminated quoted string at or near \"'abc\""}));
}

// The library ends a U&"..." or U&'...' token right after its U; a caller
// that replaced such a token by its offsets would leave the rest behind.
TEST(ScanSql, UnicodeEscapedTokensCoverAllTheirBytes) {
    const std::string sql = "select U&\"d\\0061t\\+000061\" from t where x = U&'\\0041' ";
    const ScanResult scanned = scan_sql(sql);
    std::vector<std::string> texts;
    // Each token's text is cut from the source by its start and end offsets, so a short end offset
    // would show up as a truncated text.
    for (const PgQuery__ScanToken* t : scanned.tokens()) texts.push_back(sql.substr(t->start, t->end - t->start));
    EXPECT_EQ(texts, (std::vector<std::string>{"select", "U&\"d\\0061t\\+000061\"", "from", "t", "where", "x", "=",
                                               "U&'\\0041'"}));
    // An empty view without any data scans to nothing.
    EXPECT_TRUE(scan_sql(std::string_view()).tokens().empty());
    // The escaped identifier is matched by the name it denotes and replaced by its full token
    // span, leaving no trailing bytes behind.
    EXPECT_EQ(rename_roles("grant select on t to U&\"\\0072ole\", other;", {{"role", "stand in"}}),
              "grant select on t to \"stand in\", other;");
}

TEST(SplitSql, StatementTextsAndFailureChain) {
    // Splitting happens at semicolons outside literals, which is why 'x;y' stays whole. Each piece
    // drops its semicolon but keeps leading white space and comments.
    EXPECT_EQ(split_sql("create table t (a int);\n-- c\ncomment on column t.a is 'x;y';  select 1"),
              (std::vector<std::string>{"create table t (a int)", "\n-- c\ncomment on column t.a is 'x;y'", "  select 1"}));
    EXPECT_TRUE(split_sql("").empty());
    // Splitting needs complete statements, so an unclosed parenthesis fails with the text in the
    // chain.
    EXPECT_EQ(error_chain([] { split_sql("create table t (a int"); }),
              (std::vector<std::string>{"splitting SQL:\ncreate table t (a int", "Error splitting: syntax error at end of input"}));
}

// The type of the single column of `create table t (c <type>)`.
std::string column_type_text(const std::string& type) {
    const ParseResult parsed = parse_sql("create table t (c " + type + ")");
    const PgQuery__CreateStmt* create = parsed.first_stmt()->create_stmt;
    // The only table element is the column definition, and its type_name node is what gets
    // rendered.
    return type_name_text(*create->table_elts[0]->column_def->type_name);
}

TEST(TypeNameText, RendersTypesAsColumnComparisonSeesThem) {
    struct Case {
        const char* written;
        const char* text;
    };
    // Built-in types use their internal names with any pg_catalog prefix dropped. Other schemas
    // are kept with each part quoted. Array bounds are dropped, and modifiers are joined by commas
    // with no spaces and string modifiers left unquoted.
    const Case cases[] = {
        {"int", "int4"},
        {"integer", "int4"},
        {"varchar(255)", "varchar(255)"},
        {"character varying", "varchar"},
        {"pg_catalog.varchar(10)", "varchar(10)"},
        {"timestamp with time zone", "timestamptz"},
        {"numeric(10, 2)[]", "numeric(10,2)[]"},
        {"integer[3][]", "int4[][]"},
        {"int array", "int4[]"},
        {"my_type", "my_type"},
        {"\"MyType\"", "MyType"},
        {"my_schema.my_type", "\"my_schema\".\"my_type\""},
        {"public.\"We\"\"ird\"(3)", "\"public\".\"We\"\"ird\"(3)"},
        {"double precision", "float8"},
        {"bit varying(5)", "varbit(5)"},
        {"text", "text"},
        {"my_type('a', 7)", "my_type(a,7)"},
        // The interval's field mask is stored as an integer modifier (HOUR = 1 << 10).
        {"interval hour", "interval(1024)"},
    };
    for (const Case& c : cases) EXPECT_EQ(column_type_text(c.written), c.text) << c.written;
}

// typmod_text returns text only for an A_Const holding an integer or a string. Float, boolean and
// null constants, and any node that is not an A_Const, give nullopt.
TEST(TypmodText, OnlyIntegerAndStringConstantsHaveText) {
    PgQuery__Integer ival = PG_QUERY__INTEGER__INIT;
    ival.ival = -5;
    PgQuery__String sval = PG_QUERY__STRING__INIT;
    sval.sval = const_cast<char*>("abc");
    PgQuery__Float fval = PG_QUERY__FLOAT__INIT;
    fval.fval = const_cast<char*>("1.5");
    PgQuery__Boolean bval = PG_QUERY__BOOLEAN__INIT;

    PgQuery__AConst consts[5] = {PG_QUERY__A__CONST__INIT, PG_QUERY__A__CONST__INIT, PG_QUERY__A__CONST__INIT,
                                 PG_QUERY__A__CONST__INIT, PG_QUERY__A__CONST__INIT};
    consts[0].val_case = PG_QUERY__A__CONST__VAL_IVAL, consts[0].ival = &ival;
    consts[1].val_case = PG_QUERY__A__CONST__VAL_SVAL, consts[1].sval = &sval;
    consts[2].val_case = PG_QUERY__A__CONST__VAL_FVAL, consts[2].fval = &fval;
    consts[3].val_case = PG_QUERY__A__CONST__VAL_BOOLVAL, consts[3].boolval = &bval;
    // isnull leaves val_case unset, so this case has no value of any kind.
    consts[4].isnull = 1;  // no value at all
    const std::optional<std::string> expected[5] = {"-5", "abc", std::nullopt, std::nullopt, std::nullopt};
    for (int i = 0; i < 5; ++i) {
        PgQuery__Node node = PG_QUERY__NODE__INIT;
        node.node_case = PG_QUERY__NODE__NODE_A_CONST;
        node.a_const = &consts[i];
        EXPECT_EQ(typmod_text(node), expected[i]) << i;
    }
    PgQuery__Node string_node = PG_QUERY__NODE__INIT;
    string_node.node_case = PG_QUERY__NODE__NODE_STRING;
    string_node.string = &sval;
    // A bare String node is not an A_Const, so even a string value yields nothing here.
    EXPECT_EQ(typmod_text(string_node), std::nullopt);
}

TEST(CollapseWhitespace, WordsJoinedBySingleBlanks) {
    EXPECT_EQ(collapse_whitespace(""), "");
    // Input that is only white space collapses to an empty string, with no single blank left
    // behind.
    EXPECT_EQ(collapse_whitespace(" \t\n "), "");
    // Leading and trailing runs are removed, and each inner run of any length becomes one blank.
    EXPECT_EQ(collapse_whitespace("  integer\tnot\n\n  null  "), "integer not null");
    // No-break space, ideographic space and next line separate words too.
    EXPECT_EQ(collapse_whitespace("a\xc2\xa0" "b\xe3\x80\x80\xc2\x85" "c\xc3\xa9"), "a b c\xc3\xa9");
}

// Each password literal is replaced by a comment, including one inside a do body. PASSWORD NULL
// and other literals, such as VALID UNTIL, stay. Text that cannot be scanned is replaced whole by
// a single line comment.
TEST(WithoutPasswords, EveryPasswordLiteralBecomesAComment) {
    const std::pair<const char*, const char*> cases[] = {
        {"CREATE ROLE app LOGIN;", "CREATE ROLE app LOGIN;"},
        {"CREATE ROLE app LOGIN PASSWORD 'it''s secret';", "CREATE ROLE app LOGIN PASSWORD /* not shown */;"},
        {"ALTER ROLE app WITH ENCRYPTED PASSWORD E'x\\y' VALID UNTIL 'infinity';",
         "ALTER ROLE app WITH ENCRYPTED PASSWORD /* not shown */ VALID UNTIL 'infinity';"},
        {"alter role app password null;", "alter role app password null;"},
        {"do $kelm$ begin\n\tcreate role app password 'p';\nexception when others then null;\nend $kelm$;",
         "do $kelm$ begin\n\tcreate role app password /* not shown */;\nexception when others then null;\nend $kelm$;"},
        {"comment on role app is 'no password here';", "comment on role app is 'no password here';"},
        {"create role app password 'unterminated", "-- (statements that set a password; not shown)"},
    };
    for (const auto& [sql, shown] : cases) EXPECT_EQ(without_passwords(sql), shown) << sql;
}

}  // namespace
}  // namespace kelm
