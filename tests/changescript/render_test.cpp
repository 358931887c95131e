/*
 * Checks render_macro_sql, which turns a parsed MacroCommand into the SQL text to run. It uses a
 * repository index that build_repository_index builds from an ObjectSet of files keyed by
 * object_key(schema, kind, name). Commands with fixed templates are compared to exact strings,
 * while table_create, index_create, column_add, column_retype and the constraint additions copy or
 * cut text out of the stored files. Orchestration-only commands must throw with a fixed message,
 * as must missing files or names and execute_sql, call or using text that is not one statement of
 * the expected kind. The last test feeds a script through parse_macro_line, render_macro_sql and
 * execute_in_transaction against a scratch database, then reads the results back from the system
 * catalogs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "changescript/render.hpp"
#include "sql/sql.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace macro;
using testing::ScratchDatabase;

// Same shorthand as the parser tests: schema first, then object name.
SchemaQualifiedName q(std::string schema, std::string name) { return {std::move(schema), std::move(name)}; }

// A table file as the renderer receives it. One column spells NOT NULL in upper case, one has a
// default, one a type modifier, and a comment statement follows the table. The column_add and
// column_retype cases below read each of these back out.
const char* kOrders =
    "create table \"public\".\"orders\" (\n"
    "\t\"id\" bigint not null,\n"
    "\t\"total\" bigint not null default 0,\n"
    "\t\"code\" bigint NOT NULL,\n"
    "\t\"note\" text,\n"
    "\t\"amount\" numeric(12,2) not null,\n"
    "\tconstraint \"orders_pkey\" primary key (\"id\")\n"
    ");\n"
    "comment on column \"public\".\"orders\".\"note\" is 'free text';\n";

// One ALTER TABLE with two comma-separated ADD CONSTRAINT clauses, the second spread over three
// lines, and a ",;" ending. Rendering one clause must drop the comma or semicolon that follows it.
const char* kOrdersForeignKeys =
    "alter table\t\t\"public\".\"orders\"\n"
    "\tadd constraint\t\"orders_customer_fkey\" foreign key (\"customer_id\") references \"public\".\"customers\"(\"id\"),\n"
    "\tadd constraint\t\"orders_region_fkey\" foreign key (\"region_id\")\n"
    "\t\treferences \"public\".\"regions\"(\"id\")\n"
    "\t\ton delete cascade,;\n";

// Table and foreign-key files are keyed by the table's name and the index file by the index's own
// name, which is the name IndexCreate looks up below.
ObjectSet repository() {
    return {
        {object_key("public", ObjectKind::Table, "orders"), kOrders},
        {object_key("public", ObjectKind::ForeignKey, "orders"), kOrdersForeignKeys},
        {object_key("public", ObjectKind::Index, "orders_note_idx"),
         "create index \"orders_note_idx\" on \"public\".\"orders\" using \"btree\" (\"note\");\n"},
    };
}

// Quoting follows two rules visible in the rows. Identifiers are wrapped in double quotes with
// inner ones doubled, so a"b becomes "a""b". Values are single-quoted with inner apostrophes
// doubled, so it's becomes 'it''s'. setval takes the qualified name as a string, so both rules
// apply: it's renders as '"public"."it''s"'. table_create and index_create return the file
// unchanged, trailing newline included, while templates end at the semicolon.
TEST(RenderMacroSql, Templates) {
    auto set = repository();
    auto index = build_repository_index(set);
    // column_add copies the column's definition from the table file and, with nullable, drops just
    // its NOT NULL while keeping "default 0"; for note it appends the file's comment on that
    // column. column_retype takes only the type, numeric(12,2), and appends the using text. The
    // constraint rows keep the file's own "alter table\t\t...\n\tadd constraint\t" layout and end
    // the chosen clause with ";" or " not valid;".
    const std::vector<std::pair<MacroCommand, std::string>> cases{
        {Call{q("public", "refresh_all"), "(1, 'x')"}, "call \"public\".\"refresh_all\" (1, 'x');"},
        {TableCreate{q("public", "orders")}, kOrders},
        {TableDrop{q("public", "orders")}, "drop table \"public\".\"orders\";"},
        {TableRename{q("public", "orders"), "Orders"}, "alter table \"public\".\"orders\" rename to \"Orders\";"},
        {ColumnDrop{q("public", "orders"), "note"}, "alter table \"public\".\"orders\" drop column \"note\";"},
        {ColumnDrop{q("public", "orders"), "a\"b"}, "alter table \"public\".\"orders\" drop column \"a\"\"b\";"},
        {ColumnRename{q("pu\"b", "t"), "old", "new"},
         "alter table \"pu\"\"b\".\"t\" rename column \"old\" to \"new\";"},
        {ColumnSetNotNull{q("public", "orders"), "note"},
         "alter table \"public\".\"orders\" alter column \"note\" set not null;"},
        {EnumAddValue{q("public", "mood"), "it's"}, "alter type \"public\".\"mood\" add value 'it''s';"},
        {EnumRenameValue{q("public", "mood"), "a", "b'c"},
         "alter type \"public\".\"mood\" rename value 'a' to 'b''c';"},
        {ConstraintDrop{q("public", "orders"), "orders_pkey"},
         "alter table \"public\".\"orders\" drop constraint \"orders_pkey\";"},
        {ConstraintValidate{q("public", "orders"), "c"}, "alter table \"public\".\"orders\" validate constraint \"c\";"},
        {TriggerDisable{q("public", "orders"), "tr"}, "alter table \"public\".\"orders\" disable trigger \"tr\";"},
        {TriggerEnable{q("public", "orders"), "tr"}, "alter table \"public\".\"orders\" enable trigger \"tr\";"},
        {IndexCreate{q("public", "orders_note_idx")},
         "create index \"orders_note_idx\" on \"public\".\"orders\" using \"btree\" (\"note\");\n"},
        {IndexDrop{q("public", "orders_note_idx")}, "drop index \"public\".\"orders_note_idx\";"},
        {SequenceSet{q("public", "order_id_seq"), 42}, "select setval('\"public\".\"order_id_seq\"', 42);"},
        {SequenceSet{q("public", "order_id_seq"), -1}, "select setval('\"public\".\"order_id_seq\"', -1);"},
        {SequenceSet{q("public", "it's"), INT64_MIN}, "select setval('\"public\".\"it''s\"', -9223372036854775808);"},
        {Analyze{q("public", "orders")}, "analyze \"public\".\"orders\";"},
        // Columns from the repository's table file.
        {ColumnAdd{q("public", "orders"), "total", false},
         "alter table \"public\".\"orders\" add column \"total\" bigint not null default 0;"},
        {ColumnAdd{q("public", "orders"), "total", true},
         "alter table \"public\".\"orders\" add column \"total\" bigint default 0;"},
        // Nullable whichever way the file spells its NOT NULL.
        {ColumnAdd{q("public", "orders"), "code", true},
         "alter table \"public\".\"orders\" add column \"code\" bigint;"},
        {ColumnAdd{q("public", "orders"), "note", false},
         "alter table \"public\".\"orders\" add column \"note\" text;\n"
         "comment on column \"public\".\"orders\".\"note\" is 'free text';"},
        {ColumnRetype{q("public", "orders"), "amount", "amount::numeric(12,2)"},
         "alter table \"public\".\"orders\" alter column \"amount\" type numeric(12,2) using amount::numeric(12,2);"},
        // One clause of the foreign-key file, its trailing punctuation cut.
        {ConstraintAdd{q("public", "orders"), "orders_customer_fkey"},
         "alter table\t\t\"public\".\"orders\"\n"
         "\tadd constraint\t\"orders_customer_fkey\" foreign key (\"customer_id\") references "
         "\"public\".\"customers\"(\"id\");"},
        {ConstraintAddNotValid{q("public", "orders"), "orders_customer_fkey"},
         "alter table\t\t\"public\".\"orders\"\n"
         "\tadd constraint\t\"orders_customer_fkey\" foreign key (\"customer_id\") references "
         "\"public\".\"customers\"(\"id\") not valid;"},
        {ConstraintAddNotValid{q("public", "orders"), "orders_region_fkey"},
         "alter table\t\t\"public\".\"orders\"\n"
         "\tadd constraint\t\"orders_region_fkey\" foreign key (\"region_id\")\n"
         "\t\treferences \"public\".\"regions\"(\"id\")\n"
         "\t\ton delete cascade not valid;"},
        // Execute SQL passes its text through unchanged.
        {ExecuteSql{"update a set x = 1;"}, "update a set x = 1;"},
        {ExecuteSql{"select 1"}, "select 1"},
        {ExecuteSql{""}, ""},
        {ExecuteSql{"  -- why\n  insert into t values ('drop');  "}, "  -- why\n  insert into t values ('drop');  "},
        {ExecuteSql{"explain analyze update t set x = 1"}, "explain analyze update t set x = 1"},
        {ExecuteSql{"with d as (delete from t returning *) select count(*) from d;"},
         "with d as (delete from t returning *) select count(*) from d;"},
    };
    // command.index() is the variant position pinned in the parser tests, printed as the tag so a
    // failing row can be told apart; a throw is reported instead of ending the loop.
    for (const auto& [command, sql] : cases) {
        try {
            EXPECT_EQ(render_macro_sql(command, index), sql) << "tag " << command.index();
        } catch (const Error& e) {
            ADD_FAILURE() << "tag " << command.index() << ": " << e.message();
        }
    }
}

// A foreign key written as people write one: an ALTER TABLE in upper case
// with unquoted names, one clause among others, or inside CREATE TABLE.
TEST(RenderMacroSql, ForeignKeysWrittenByHand) {
    // c's key exists only inside its CREATE TABLE, and there is no foreign-key file for c. d's
    // file holds two upper-case clauses, the second with a mixed-case quoted name and no
    // referenced column list.
    const ObjectSet set{
        {object_key("app", ObjectKind::Table, "c"),
         "CREATE TABLE app.c (id int, p_id int, q_id int,\n  CONSTRAINT c_q_fk FOREIGN KEY (q_id) REFERENCES app.q (id));\n"},
        {object_key("app", ObjectKind::ForeignKey, "d"),
         "ALTER TABLE app.d ADD CONSTRAINT d_p_fk FOREIGN KEY (p_id) REFERENCES app.p (id) DEFERRABLE INITIALLY "
         "DEFERRED, ADD CONSTRAINT \"D_q_fk\" FOREIGN KEY (q_id) REFERENCES app.q;\n"},
        {object_key("app", ObjectKind::Table, "d"), "CREATE TABLE app.d (p_id int, q_id int);\n"},
    };
    const auto index = build_repository_index(set);
    // The prefix is rewritten with quoted names. From the constraint name on, the clause keeps the
    // file's spelling and case, DEFERRABLE INITIALLY DEFERRED included, and the second clause
    // after the comma is left out.
    EXPECT_EQ(render_macro_sql(ConstraintAddNotValid{q("app", "d"), "d_p_fk"}, index),
              "alter table\t\t\"app\".\"d\"\n\tadd constraint\t\"d_p_fk\" FOREIGN KEY (p_id) REFERENCES app.p (id) "
              "DEFERRABLE INITIALLY DEFERRED not valid;");
    // The quoted name D_q_fk is matched with its case, and ConstraintAdd ends the clause with a
    // bare ";".
    EXPECT_EQ(render_macro_sql(ConstraintAdd{q("app", "d"), "D_q_fk"}, index),
              "alter table\t\t\"app\".\"d\"\n\tadd constraint\t\"D_q_fk\" FOREIGN KEY (q_id) REFERENCES app.q;");
    // A key written inside CREATE TABLE is found in the table file and rendered as an ALTER TABLE
    // clause in the same layout.
    EXPECT_EQ(render_macro_sql(ConstraintAddNotValid{q("app", "c"), "c_q_fk"}, index),
              "alter table\t\t\"app\".\"c\"\n\tadd constraint\t\"c_q_fk\" FOREIGN KEY (q_id) REFERENCES app.q (id) "
              "not valid;");
    // A name absent from every file of app.c is reported with the foreign-key-file wording,
    // although c has a table file.
    EXPECT_EQ(testing::error_message([&] { render_macro_sql(ConstraintAdd{q("app", "c"), "c_p_fk"}, index); }),
              "no repository file for foreign key \"app\".\"c\"");
}

// Keys the server names: a column's REFERENCES, named or not, and a
// table-level FOREIGN KEY without a name, under the names the server gives
// them (cut to 63 bytes, the longer part first).
TEST(RenderMacroSql, ForeignKeysTheServerNames) {
    // Two 40-character names push the server-style name table_column_fkey past 63 bytes, so the
    // cut can be checked.
    const std::string long_table(40, 't');
    const std::string long_column(40, 'c');
    // e declares an unnamed column-level REFERENCES, a named one via CONSTRAINT e_q, and an
    // unnamed table-level key on a and the quoted "B". The long table has one unnamed column key.
    const ObjectSet set{
        {object_key("app", ObjectKind::Table, "e"),
         "CREATE TABLE app.e (id int PRIMARY KEY, p_id int REFERENCES app.p(id) ON DELETE SET NULL (p_id),\n"
         "  q_id int NOT NULL CONSTRAINT e_q REFERENCES q MATCH FULL ON UPDATE CASCADE,\n"
         "  a int, \"B\" int, FOREIGN KEY (a, \"B\") REFERENCES app.ab DEFERRABLE INITIALLY DEFERRED);\n"},
        {object_key("app", ObjectKind::Table, long_table),
         "CREATE TABLE app." + long_table + " (" + long_column + " int REFERENCES app.p);\n"},
    };
    const auto index = build_repository_index(set);
    // Unnamed keys get the table name, the column names joined by '_' with B kept in its case, and
    // "_fkey"; e_q keeps its given name. The definitions are rebuilt in lower case with quoted
    // identifiers, unlike a written-out clause. An unqualified target such as q stays unqualified,
    // and q_id's NOT NULL is not carried into the key.
    const std::pair<std::string, std::string> cases[] = {
        {"e_p_id_fkey", "foreign key (\"p_id\") references \"app\".\"p\" (\"id\") on delete set null (\"p_id\")"},
        {"e_q", "foreign key (\"q_id\") references \"q\" match full on update cascade"},
        {"e_a_B_fkey", "foreign key (\"a\", \"B\") references \"app\".\"ab\" deferrable initially deferred"},
    };
    for (const auto& [name, definition] : cases) {
        EXPECT_EQ(render_macro_sql(ConstraintAddNotValid{q("app", "e"), name}, index),
                  "alter table\t\t\"app\".\"e\"\n\tadd constraint\t" + quote_ident(name) + " " + definition +
                      " not valid;");
    }
    // 29 't' + "_" + 28 'c' + "_fkey" is 29 + 1 + 28 + 5 = 63 bytes, against 40 + 1 + 40 + 5 = 86
    // uncut.
    const std::string truncated = std::string(29, 't') + "_" + std::string(28, 'c') + "_fkey";
    EXPECT_EQ(render_macro_sql(ConstraintAdd{q("app", long_table), truncated}, index),
              "alter table\t\t\"app\".\"" + long_table + "\"\n\tadd constraint\t\"" + truncated + "\" foreign key (\"" +
                  long_column + "\") references \"app\".\"p\";");
}

// A new type resets a column's collation: the file's own is given again.
TEST(RenderMacroSql, RetypeKeepsTheFilesCollation) {
    // name carries a collation and NOT NULL; note carries neither.
    const ObjectSet set{{object_key("app", ObjectKind::Table, "u"),
                         "CREATE TABLE app.u (name varchar(20) COLLATE \"POSIX\" NOT NULL, note text);\n"}};
    const auto index = build_repository_index(set);
    // The file's NOT NULL is left out of the type clause; only the type and its collation follow
    // "type".
    EXPECT_EQ(render_macro_sql(ColumnRetype{q("app", "u"), "name", "name"}, index),
              "alter table \"app\".\"u\" alter column \"name\" type varchar(20) collate \"POSIX\" using name;");
    // Without a collation in the file, no collate clause is added.
    EXPECT_EQ(render_macro_sql(ColumnRetype{q("app", "u"), "note", "note"}, index),
              "alter table \"app\".\"u\" alter column \"note\" type text using note;");
}

// align, seed, enum_remove_values and sequence_sync are refused with a pointer to the
// change-script orchestration. Lookups are exact: "Total" misses the file's total, and
// orders_pkey, a primary key in the table file, is not found as a foreign key. execute_sql must
// hold one statement. Its kind is checked after skipping comments and regardless of case, seeing
// through explain and prepare, and catching select into even after a with clause.
TEST(RenderMacroSql, Errors) {
    auto set = repository();
    auto index = build_repository_index(set);
    const std::vector<std::pair<MacroCommand, std::string>> cases{
        {Align{AlignKind::any(), "public", std::nullopt}, "align must be executed via the change-script orchestration"},
        {Seed{q("public", "orders")}, "seed must be executed via the change-script orchestration"},
        {EnumRemoveValues{q("public", "mood"), {{"a", "b"}}},
         "enum_remove_values must be executed via the change-script orchestration"},
        {SequenceSync{q("public", "s")}, "sequence_sync must be executed via the change-script orchestration"},
        {TableCreate{q("public", "missing")}, "no repository file for table \"public\".\"missing\""},
        {IndexCreate{q("public", "orders")}, "no repository file for index \"public\".\"orders\""},
        {ColumnAdd{q("public", "missing"), "c", false}, "no repository file for table \"public\".\"missing\""},
        {ColumnAdd{q("public", "orders"), "Total", false}, "column \"Total\" not found in public.orders's file"},
        {ColumnRetype{q("public", "orders"), "nope", "x"}, "column \"nope\" not found in public.orders's file"},
        {ColumnRetype{q("public", "missing"), "c", "x"}, "no repository file for table \"public\".\"missing\""},
        {ConstraintAdd{q("public", "customers"), "c"},
         "no repository file for foreign key \"public\".\"customers\""},
        {ConstraintAdd{q("public", "orders"), "orders"},
         "constraint \"orders\" not found in public.orders's foreign-key file"},
        {ConstraintAddNotValid{q("public", "orders"), "orders_pkey"},
         "constraint \"orders_pkey\" not found in public.orders's foreign-key file"},
        {ExecuteSql{"update a set x = 1; update b set y = 2;"},
         "execute_sql takes a single statement; found 2. Split it across change-script lines."},
        {ExecuteSql{"-- make it\nCREATE INDEX i ON t (c);"},
         "execute_sql refuses DDL ('create'); use the named structural macros instead"},
        {ExecuteSql{"/* x */ Drop table t;"}, "execute_sql refuses DDL ('drop'); use the named structural macros instead"},
        {ExecuteSql{"truncate t"}, "execute_sql refuses DDL ('truncate'); use the named structural macros instead"},
        {ExecuteSql{"DO $$ begin end $$;"}, "execute_sql refuses DDL ('do'); use the named structural macros instead"},
        {ExecuteSql{"grant select on t to public"},
         "execute_sql refuses DDL ('grant'); use the named structural macros instead"},
        {ExecuteSql{"select * into public.copy from public.orders;"},
         "execute_sql refuses DDL ('select into'); use the named structural macros instead"},
        {ExecuteSql{"with w as (select 1) select * into temp t from w"},
         "execute_sql refuses DDL ('select into'); use the named structural macros instead"},
        // What a statement wraps is what it is, whatever its first keyword.
        {ExecuteSql{"explain analyze create table public.copy as select * from public.orders"},
         "execute_sql refuses DDL ('create table as'); use the named structural macros instead"},
        {ExecuteSql{"EXPLAIN (ANALYZE) SELECT * INTO public.copy FROM public.orders;"},
         "execute_sql refuses DDL ('select into'); use the named structural macros instead"},
        {ExecuteSql{"explain analyze select 1 into t"},
         "execute_sql refuses DDL ('select into'); use the named structural macros instead"},
        {ExecuteSql{"prepare p as select 1 into t"},
         "execute_sql refuses DDL ('select into'); use the named structural macros instead"},
        {ExecuteSql{"create table t as select 1"},
         "execute_sql refuses DDL ('create table as'); use the named structural macros instead"},
        {ExecuteSql{"execute p"},
         "execute_sql refuses 'execute': it runs one statement that reads or writes rows (select, insert, update, "
         "delete, merge, call, lock)"},
        {ExecuteSql{"set search_path = other"},
         "execute_sql refuses 'set': it runs one statement that reads or writes rows (select, insert, update, "
         "delete, merge, call, lock)"},
        {ExecuteSql{"COMMIT"},
         "execute_sql refuses 'commit': it runs one statement that reads or writes rows (select, insert, update, "
         "delete, merge, call, lock)"},
        // Arguments and USING text are spliced into one statement, which must
        // stay one statement of the expected kind.
        {Call{q("app", "p"), "(1); drop table app.victim"},
         "call arguments must complete a single procedure call, got '(1); drop table app.victim'"},
        {Call{q("app", "p"), "(1"}, "call arguments must complete a single procedure call, got '(1'"},
        {ColumnRetype{q("public", "orders"), "total", "total; drop table public.orders"},
         "column_retype using must be a single expression, got 'total; drop table public.orders'"},
        {ColumnRetype{q("public", "orders"), "total", "total, drop column amount"},
         "column_retype using must be a single expression, got 'total, drop column amount'"},
        {ColumnRetype{q("public", "orders"), "total", ""}, "column_retype using must be a single expression, got ''"},
    };
    // testing::error_message captures the thrown message, so each row is compared by text, and the
    // tag names the failing row.
    for (const auto& [command, message] : cases) {
        EXPECT_EQ(testing::error_message([&] { render_macro_sql(command, index); }), message) << "tag " << command.index();
    }
}

// SQL the splitter cannot tokenize is refused with a three-level chain: execute_sql's own message,
// a context entry quoting the SQL, and the splitter's message, of which only a substring is
// checked.
TEST(RenderMacroSql, UnsplittableSqlNamesTheParserError) {
    // An empty repository is enough here, since an execute_sql rendering reads no files.
    ObjectSet set;
    auto index = build_repository_index(set);
    try {
        render_macro_sql(ExecuteSql{"update t set x = 'unterminated"}, index);
        FAIL() << "rendered";
    } catch (const Error& e) {
        ASSERT_EQ(e.chain().size(), 3u) << e.message();
        EXPECT_EQ(e.chain()[0], "execute_sql must hold SQL kelm can parse");
        EXPECT_EQ(e.chain()[1], "splitting SQL:\nupdate t set x = 'unterminated");
        EXPECT_NE(e.chain()[2].find("unterminated quoted string"), std::string::npos) << e.chain()[2];
    }
}

// ---- The rendered SQL against a real server ---------------------------------

TEST(RenderMacroSql, RunsOnTheServer) {
    // The scratch database holds what the script depends on but does not create: key targets, the
    // enum, the sequence, a trigger function, and a procedure that logs its argument.
    ScratchDatabase db("macros");
    db.run(
        "create table public.customers (id bigint primary key);"
        "create table public.regions (id bigint primary key);"
        "create type public.mood as enum ('ok');"
        "create sequence public.order_id_seq;"
        "create table public.log (n int);"
        "create function public.bump() returns trigger language plpgsql as $$ begin return new; end $$;"
        "create procedure public.note(p int) language sql as $$ insert into public.log values (p) $$;");
    // The repository describes the end state. orders2's files list every column and key the script
    // adds, and the file for orders serves only the first table_create.
    ObjectSet set{
        {object_key("public", ObjectKind::Table, "orders"),
         "create table \"public\".\"orders\" (\n\t\"id\" bigint not null,\n\t\"customer_id\" bigint,\n"
         "\t\"region_id\" bigint,\n\tconstraint \"orders_pkey\" primary key (\"id\")\n);\n"},
        {object_key("public", ObjectKind::Table, "orders2"),
         "create table \"public\".\"orders2\" (\n\t\"id\" bigint not null,\n\t\"customer_id\" bigint,\n"
         "\t\"region_id\" bigint,\n\t\"total\" bigint not null default 0,\n\t\"note\" text,\n"
         "\t\"code\" numeric(12,2)\n);\n"
         "comment on column \"public\".\"orders2\".\"note\" is 'free text';\n"},
        {object_key("public", ObjectKind::ForeignKey, "orders2"),
         "alter table\t\t\"public\".\"orders2\"\n"
         "\tadd constraint\t\"orders2_customer_fkey\" foreign key (\"customer_id\") references "
         "\"public\".\"customers\"(\"id\"),\n"
         "\tadd constraint\t\"orders2_region_fkey\" foreign key (\"region_id\")\n"
         "\t\treferences \"public\".\"regions\"(\"id\");\n"},
        {object_key("public", ObjectKind::Index, "orders2_note_idx"),
         "create index \"orders2_note_idx\" on \"public\".\"orders2\" using \"btree\" (\"note\");\n"},
    };
    auto index = build_repository_index(set);
    auto client = testing::connect_superuser(db.name());
    // Order matters. The row inserted before the keys has region_id 7 while regions is empty, so
    // orders2_region_fkey can only be added not valid; customer_id is null, so the customer key
    // validates. Columns are added from orders2's file after the rename, and note is renamed to
    // remark after its comment came with it.
    const std::vector<std::string> script{
        "table_create:public.orders",
        "table_rename:public.orders:orders2",
        "execute_sql:insert into public.orders2 (id, region_id) values (1, 7);",
        "column_add:public.orders2:total:nullable",
        "column_add:public.orders2:note",
        "column_add:public.orders2:code",
        "column_retype:public.orders2:code:code::numeric(12,2)",
        "constraint_add:public.orders2:orders2_customer_fkey",
        "constraint_add_not_valid:public.orders2:orders2_region_fkey",
        "execute_sql:create trigger t_bump before insert on public.orders2 for each row execute function public.bump()",
        "enum_add_value:public.mood:it's",
        "enum_rename_value:public.mood:ok:fine",
        "sequence_set:public.order_id_seq:42",
        "index_create:public.orders2_note_idx",
        "call:public.note(5)",
        "analyze:public.orders2",
        "column_rename:public.orders2.note:remark",
        "execute_sql:update public.orders2 set total = 3;",
        "column_set_not_null:public.orders2:total",
    };
    for (const auto& line : script) {
        auto command = parse_macro_line(line);
        if (line.starts_with("execute_sql:create")) {
            // DDL through execute_sql is refused; the fixture makes the trigger itself.
            EXPECT_NE(testing::error_message([&] { render_macro_sql(command, index); }).find("refuses DDL"), std::string::npos);
            db.run("create trigger t_bump before insert on public.orders2 for each row execute function public.bump()");
            continue;
        }
        try {
            // Each rendered statement runs in its own transaction, so a failure is reported for
            // its line and the later lines still run.
            execute_in_transaction(client, render_macro_sql(command, index));
        } catch (const Error& e) {
            ADD_FAILURE() << line << ": " << e.message();
        }
    }
    // Expected attnums run id 1, customer_id 2, region_id 3, total 4, remark 5, code 6; total is
    // not null after column_set_not_null.
    EXPECT_EQ(db.run("select string_agg(attname || ':' || format_type(atttypid, atttypmod) || ':' || attnotnull, ',' "
                     "order by attnum) from pg_attribute where attrelid = 'public.orders2'::regclass and attnum > 0"),
              "id:bigint:true,customer_id:bigint:false,region_id:bigint:false,total:bigint:true,"
              "remark:text:false,code:numeric(12,2):false\n");
    // attnum 5 is remark, so the comment added with note survived the rename.
    EXPECT_EQ(db.run("select col_description('public.orders2'::regclass, 5)"), "free text\n");
    EXPECT_EQ(db.run("select string_agg(conname || ':' || convalidated, ',' order by conname) from pg_constraint "
                     "where conrelid = 'public.orders2'::regclass and contype = 'f'"),
              "orders2_customer_fkey:true,orders2_region_fkey:false\n");
    // "ok" was renamed to "fine" in place, and the added "it's" sorts after it.
    EXPECT_EQ(db.run("select string_agg(enumlabel, ',' order by enumsortorder) from pg_enum "
                     "where enumtypid = 'public.mood'::regtype"),
              "fine,it's\n");
    EXPECT_EQ(db.run("select last_value from public.order_id_seq"), "42\n");
    EXPECT_EQ(db.run("select count(*) from pg_indexes where indexname = 'orders2_note_idx'"), "1\n");
    EXPECT_EQ(db.run("select n from public.log"), "5\n");
    // One row: id 1, with total 3 from the execute_sql update.
    EXPECT_EQ(db.run("select id, total from public.orders2"), "1|3\n");

    // Each statement is run for its outcome rather than asserted to succeed; a failure's message
    // must name orders2_region_fkey exactly when the line is the validation.
    for (const auto& line : {"trigger_disable:public.orders2:t_bump", "constraint_validate:public.orders2:orders2_region_fkey"}) {
        auto sql = render_macro_sql(parse_macro_line(line), index);
        // Disabling the trigger succeeds; validating the key fails on the bad row.
        std::string failure;
        try {
            execute_in_transaction(client, sql);
        } catch (const Error& e) {
            failure = e.message();
        }
        EXPECT_EQ(failure.find("orders2_region_fkey") != std::string::npos,
                  std::string(line).starts_with("constraint_validate")) << line;
    }
    // "D" in tgenabled marks the trigger as disabled.
    EXPECT_EQ(db.run("select tgenabled from pg_trigger where tgname = 't_bump'"), "D\n");
    // Adding region 7 gives the row its referenced key, so the second validation succeeds.
    db.run("insert into public.regions values (7)");
    // This order drops the table last, after its key, index and column are gone.
    for (const auto& line : {"constraint_validate:public.orders2:orders2_region_fkey", "trigger_enable:public.orders2:t_bump",
                             "constraint_drop:public.orders2:orders2_customer_fkey", "index_drop:public.orders2_note_idx",
                             "column_drop:public.orders2:remark", "table_drop:public.orders2"}) {
        try {
            execute_in_transaction(client, render_macro_sql(parse_macro_line(line), index));
        } catch (const Error& e) {
            ADD_FAILURE() << line << ": " << e.message();
        }
    }
    // to_regclass gives null once the table no longer exists.
    EXPECT_EQ(db.run("select to_regclass('public.orders2') is null"), "t\n");
}

}  // namespace
}  // namespace kelm
