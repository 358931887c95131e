// Statement lists, privilege conversion, owners, schema comments, lookups and
// the statement-set inversion handlers.

#include <gtest/gtest.h>

#include "plan/plan.hpp"
#include "plan/statements.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using Strings = std::vector<std::string>;

// statement_texts trims each statement, including the blank before its semicolon as in "to c ;",
// and yields nothing for empty or blank text.
TEST(StatementTexts, SplitsTrimsAndFallsBackToSemicolons) {
    EXPECT_EQ(statement_texts(""), Strings{});
    EXPECT_EQ(statement_texts("  \n\t "), Strings{});
    EXPECT_EQ(statement_texts("grant select on table a to b;\n  grant update on table a to c ;\n"),
              (Strings{"grant select on table a to b;", "grant update on table a to c;"}));
    // The splitter rejects an unterminated quoted name: pieces between semicolons.
    EXPECT_EQ(statement_texts("select 'a;b'; select \"x"), (Strings{"select 'a;", "b';", "select \"x;"}));
}

// Matching ignores keyword case, leading comments and layout. A kept statement has its comment
// stripped and its whitespace runs collapsed, yet its case stays as written. Role grants are kept
// here too, other statements are dropped, and text that does not scan is passed through as it is.
TEST(PrivilegeStatements, KeepsGrantsAndRevokesHoweverWritten) {
    EXPECT_EQ(privilege_statement_texts({"grant  select on\n table a to b;", "GRANT select on table a to b;",
                                         "-- c\ngrant x to y;", "revoke all on table a from public;",
                                         "grant reader to app;", "comment on table a is 'x';",
                                         "grant select on table \"a"}),
              (Strings{"grant select on table a to b;", "GRANT select on table a to b;", "grant x to y;",
                       "revoke all on table a from public;", "grant reader to app;", "grant select on table \"a"}));
    // By the parser: object privileges only, never role grants.
    EXPECT_EQ(grant_statements("create table a (x int);\ngrant select on a to b;\ngrant reader to app;\n"
                               "revoke all on a from public;"),
              (Strings{"grant select on a to b;", "revoke all on a from public;"}));
    // Text the parser rejects yields no statements rather than an error.
    EXPECT_EQ(grant_statements("not sql at all"), Strings{});
}

// The inverse swaps grant with revoke and to with from. It drops with grant option and leading
// comments, and keeps column lists, granted by and the ON as written. A quoted "to" column is not
// taken for the TO keyword. Statements that change no privilege, lack a grantee or do not scan
// give nullopt.
TEST(PrivilegeStatements, InversesOfGrantsAndRevokes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"grant select on table a to b;", "revoke select on table a from b;"},
        {"grant select on table a to b with grant option;", "revoke select on table a from b;"},
        {"revoke update on table a from b;", "grant update on table a to b;"},
        {"grant all on table a to b, c;", "revoke all on table a from b, c;"},
        {"GRANT select (x, \"to\") ON a TO b;", "revoke select (x, \"to\") ON a from b;"},
        {"grant select on table a to b granted by c;", "revoke select on table a from b granted by c;"},
        {"/* why */ grant usage on schema s to r;", "revoke usage on schema s from r;"},
        {"comment on table a is 'x';", std::nullopt},
        {"grant select on table a;", std::nullopt},
        {"grant select on \"unterminated", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(invert_privilege_statement(in), out) << in;
}

// grant_diff_sql takes the desired statements, then the live ones, and compares the privileges
// they hold rather than their text, so order and duplicates do not matter.
TEST(PrivilegeStatements, GrantDiffRevokesFirstThenGrants) {
    EXPECT_EQ(grant_diff_sql({"grant select on table a to b;"}, {"grant select on table a to b;"}), Strings{});
    EXPECT_EQ(grant_diff_sql({"grant x on table a to b;", "grant y on table a to b;"},
                             {"grant y on table a to b;", "grant x on table a to b;"}),
              Strings{});
    EXPECT_EQ(grant_diff_sql({"grant x on table a to b;"}, {"grant x on table a to b;", "grant x on table a to b;"}),
              Strings{});
    // The live grant to b, c is undone by its inverse and the live revoke from public by a grant
    // back to public; only then is the desired grant issued.
    EXPECT_EQ(grant_diff_sql({"grant insert on table a to b;"},
                             {"grant all on table a to b, c;", "revoke all on table a from public;"}),
              (Strings{"revoke all on table a from b, c;", "grant all on table a to public;",
                       "grant insert on table a to b;"}));
    // The same privileges spelled otherwise plan nothing; a changed one
    // revokes the live statement that holds it and grants what is missing.
    EXPECT_EQ(grant_diff_sql({"grant select, insert on table a to b, c;"},
                             {"grant insert, select on table a to b;", "grant insert, select on table a to c;"}),
              Strings{});
    // all on a function counts as execute, the only privilege a function has.
    EXPECT_EQ(grant_diff_sql({"grant all on function f() to b;"}, {"grant execute on function f() to b;"}), Strings{});
    // The live statement holds update, which is not desired, so the whole statement is revoked.
    // Both desired grants are then issued, even the privileges it already covered.
    EXPECT_EQ(grant_diff_sql({"grant select on table a to b;", "grant insert on table a to b;"},
                             {"grant insert, select, update on table a to b;"}),
              (Strings{"revoke insert, select, update on table a from b;", "grant select on table a to b;",
                       "grant insert on table a to b;"}));
    // privilege_changes reads the grants out of the desired file and the current file. undone
    // holds the inverses of live grants that are gone, and added holds the desired grants that are
    // not live.
    const PrivilegeChanges changes = privilege_changes("create table t (x int);\ngrant select on table t to r;\n",
                                                       "create table t (x int);\ngrant update on table t to r;\n");
    EXPECT_EQ(changes.undone, Strings{"revoke update on table t from r;"});
    EXPECT_EQ(changes.added, Strings{"grant select on table t to r;"});
}

// owner_statement returns the alter ... owner to statement exactly as written, and nullopt for a
// file that has none or does not parse.
TEST(OwnerAndComment, FindsStatementsAndComparesAsWritten) {
    const std::string view = "create view v as select 1;\nalter view \"s\".\"v\" owner to \"o\";\n";
    EXPECT_EQ(owner_statement(view), "alter view \"s\".\"v\" owner to \"o\";");
    EXPECT_EQ(owner_statement("create function f() returns int language sql as 'select 1';\n"
                              "alter function f() owner to o;"),
              "alter function f() owner to o;");
    EXPECT_EQ(owner_statement("create table t (x int);\nalter table t add column y int;"), std::nullopt);
    EXPECT_EQ(owner_statement("not sql"), std::nullopt);

    EXPECT_EQ(owner_change_sql("create view v as select 1;", view), std::nullopt);  // only live: kept
    EXPECT_EQ(owner_change_sql(view, view), std::nullopt);
    // owner_change_sql takes the desired text, then the live one, and compares owner statements as
    // written. A second space is enough to plan the desired statement again, and so is a live text
    // with no owner statement.
    EXPECT_EQ(owner_change_sql("alter view v owner to o;", "alter view  v owner to o;"), "alter view v owner to o;");
    EXPECT_EQ(owner_change_sql("alter view v owner to o;", ""), "alter view v owner to o;");

    // Only a comment on the schema itself is picked; the comment on a table earlier in the text is
    // skipped.
    EXPECT_EQ(schema_comment_statement("create schema s;\ncomment on table t is 'x';\ncomment on schema s is 'y';"),
              "comment on schema s is 'y';");
    EXPECT_EQ(schema_comment_statement("create schema s;"), std::nullopt);
}

// The literal becomes null however it is quoted, and the statement's other words keep their case.
// A trailing comment is dropped. A comment that is already null, or a statement that is no
// comment, plans nothing.
TEST(OwnerAndComment, CommentChangesRemoveThenSet) {
    EXPECT_EQ(comment_removal_sql("comment on column \"s\".\"t\".\"a\" is 'it''s';"),
              "comment on column \"s\".\"t\".\"a\" is null;");
    EXPECT_EQ(comment_removal_sql("COMMENT ON TABLE t IS E'x' -- why\n;"), "COMMENT ON TABLE t IS null;");
    EXPECT_EQ(comment_removal_sql("comment on table t is null;"), std::nullopt);
    EXPECT_EQ(comment_removal_sql("grant select on t to r;"), std::nullopt);

    // Removals come first, then the desired comments that changed or are new, in file order.
    // Column a's comment differs only in spelling and plans nothing.
    const std::string table = "create table t (a int, b int);\n";
    // Changed, removed, kept (written another way), added.
    EXPECT_EQ(comment_changes(table + "comment on table t is 'new';\ncomment on column t.a is 'a';\n"
                                      "comment on column t.c is 'c';\n",
                              table + "comment on table \"t\" is 'old';\nCOMMENT ON COLUMN t.a IS 'a';\n"
                                      "comment on column t.b is 'b';\n"),
              (Strings{"comment on column t.b is null;", "comment on table t is 'new';", "comment on column t.c is 'c';"}));
    EXPECT_TRUE(comment_changes(table, table).empty());
}

// Ownership changes spelled as alter view or alter table are left out, as are comments, grants and
// revokes; every other statement, such as a column default, stays.
TEST(OwnerAndComment, DefinitionStatementsLeaveOutOwnerGrantsAndComments) {
    EXPECT_EQ(definition_statements("create view v as select 1;\ncomment on view v is 'x';\n"
                                    "alter view v owner to o;\nalter table v owner to o;\n"
                                    "grant select on v to r;\nrevoke all on v from public;\n"
                                    "alter table v alter column a set default 1;\n"),
              (Strings{"create view v as select 1;", "alter table v alter column a set default 1;"}));
    // Text that does not parse gives nullopt, not an empty list.
    EXPECT_EQ(definition_statements("create view ("), std::nullopt);
}

TEST(Lookups, QuotedIdentifiersOperatorOperandsAndConstraints) {
    // Identifiers are read by the scanner: doubled quotes are undone, and
    // quotes inside literals and comments are no identifiers.
    EXPECT_EQ(first_quoted_identifier("create index \"i\" on \"s\".\"t\""), "i");
    // A doubled quote inside a quoted name is undone.
    EXPECT_EQ(first_quoted_identifier("\"a\"\"b\" on \"t\""), "a\"b");
    // The quoted name in the line comment and the one inside the string literal are skipped, so
    // the first real quoted identifier is n.
    EXPECT_EQ(first_quoted_identifier("x -- \"c\"\n'\"l\"' \"n\""), "n");
    EXPECT_EQ(first_quoted_identifier("only \"one"), std::nullopt);
    EXPECT_EQ(first_quoted_identifier("\"\" x"), std::nullopt);  // no zero-length name
    EXPECT_EQ(first_quoted_identifier("no quotes"), std::nullopt);

    // leading_identifier reads the first token after blanks and comments. A quoted name keeps its
    // case, and an unquoted one is folded to lower case. A literal, a reserved word, an
    // unterminated quote or empty text give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> leading = {
        {" \"ix\"\"2\" on \"s\".\"t\" (x);", "ix\"2"},
        {"\t\"Fk\" foreign key (a) references \"s\".\"u\"(\"id\")", "Fk"},
        {" Idx on \"t\" (w);", "idx"},       // unquoted: folded, not the next quoted name
        {" /* c */ admin;", "admin"},         // a non-reserved keyword is a name
        {" on \"t\" (w);", std::nullopt},     // a reserved word is none
        {" 'x' \"t\"", std::nullopt},
        {" \"unterminated", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, name] : leading) EXPECT_EQ(leading_identifier(text), name) << text;

    // The operator's option names may be written in any case: LEFTARG is found by a lower-case
    // lookup, and an absent option reads as "none".
    auto parsed = parse_sql("create operator s.=== (LEFTARG = int4, procedure = f);");
    const auto* def = parsed.first_stmt()->define_stmt;
    std::span<PgQuery__Node* const> elements{def->definition, def->n_definition};
    EXPECT_EQ(operator_argument_type(elements, "leftarg"), "int4");
    EXPECT_EQ(operator_argument_type(elements, "rightarg"), "none");

    LiveConstraints live;
    // The map is keyed by schema and table, and the aggregate's second list holds the check
    // constraints, as the next line reads.
    live[{"s", "t"}] = TableConstraintNames{{"u1"}, {"c1", "c2"}, {}, "t_pkey"};
    EXPECT_EQ(live_table_constraints(live, "s", "t").check, (Strings{"c1", "c2"}));
    // A table missing from the map gives empty lists and no primary key rather than an error.
    auto none = live_table_constraints(live, "s", "other");
    EXPECT_TRUE(none.check.empty() && none.unique.empty() && none.exclusion.empty() && !none.primary_key);
}

TEST(StatementSetHandlers, InvertOrSkip) {
    // Only the plain lower-case form is inverted: with admin option is dropped, and spacing and a
    // doubled semicolon are tidied. A leading comment, upper-case keywords or a missing grantee
    // give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> memberships = {
        {"grant reader to app with admin option;", "revoke reader from app;"},
        {"grant \"a\", \"b\" to  \"m\";;", "revoke \"a\", \"b\" from \"m\";"},
        {"-- note\ngrant reader to app;", std::nullopt},
        {"GRANT reader TO app;", std::nullopt},
        {"grant reader;", std::nullopt},
    };
    for (const auto& [in, out] : memberships) EXPECT_EQ(revoke_membership_sql(in), out) << in;

    // Grant and revoke swap along with to and from. Revoking a grant option, or a statement with
    // no action, gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> defaults = {
        {"alter default privileges in schema s grant select on tables to r;",
         "alter default privileges in schema s revoke select on tables from r;"},
        {"alter default privileges for role o revoke execute on functions from public;",
         "alter default privileges for role o grant execute on functions to public;"},
        {"alter default privileges revoke grant option for select on tables from r;", std::nullopt},
        {"alter default privileges in schema s;", std::nullopt},
    };
    for (const auto& [in, out] : defaults) EXPECT_EQ(invert_default_privilege(in), out) << in;

    // A role setting becomes a reset of the same parameter, keeping its quotes and the in database
    // clause; a statement on a database gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> settings = {
        {"alter role r in database d set search_path to app;", "alter role r in database d reset search_path;"},
        {"alter role \"r\" set \"work_mem\" to '8MB';", "alter role \"r\" reset \"work_mem\";"},
        {"alter role r set work_mem='8MB';", "alter role r reset work_mem='8MB';"},
        {"alter database d reset work_mem;", std::nullopt},
    };
    for (const auto& [in, out] : settings) EXPECT_EQ(reset_setting_sql(in), out) << in;
}

TEST(PlanRecords, PhasedPreambleIsOneLine) {
    // Pins the preamble's exact length, so any edit to its text fails here.
    EXPECT_EQ(kPhasedPreamble.size(), 34u);
}

}  // namespace
}  // namespace kelm
