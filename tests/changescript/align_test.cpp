/*
 * Tests align against a fresh scratch database for each test. Repository files are indexed with
 * build_repository_index. align_command_sql takes a parsed align macro, align_object takes a
 * schema, name and kind; each reads the live catalog through the client. Either returns the SQL
 * that adds what the live object lacks, or nullopt when nothing is missing, and throws for kinds
 * or files it refuses. The cases cover table columns, enum labels, composite attributes, kinds
 * rewritten as create or replace, refused kinds, bare align resolving the kind by name, and the
 * schema-wide form.
 */
#include <gtest/gtest.h>

#include <functional>

#include "changescript/align.hpp"
#include "db/query.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using testing::ScratchDatabase;

// std::get throws bad_variant_access when the line parses to a macro other than Align.
macro::Align align(std::string_view line) { return std::get<macro::Align>(parse_macro_line(line)); }

ObjectFile file(std::string schema, ObjectKind kind, std::string name, std::string text) {
    return ObjectFile{object_key(schema, kind, name), std::move(text)};
}

// The column lines differ in spacing and in the case of NOT NULL; the expected SQL below shows not
// null dropped in either case and the gap before the type reduced.
const char* kOrders =
    "create table \"public\".\"orders\" (\n"
    "\t\"id\" bigint not null,\n"
    "\t\"total\" bigint not null default 0,\n"
    "\t\"note\"   text,\n"
    "\t\"status\" text NOT NULL\n"
    ");\n"
    "comment on column \"public\".\"orders\".\"note\" is 'free text';\n";

// One database per test fixture; each test gets its own.
class Align : public ::testing::Test {
protected:
    ScratchDatabase db{"align"};
    // Declared after db, so the database exists before the client connects; members are
    // initialised in declaration order.
    DatabaseClient client = testing::connect_superuser(db.name());
};

TEST_F(Align, TableAddsMissingColumnsWithoutLowerCaseNotNull) {
    // The single row shows how the added columns are filled: total takes its default of 0 and note
    // stays null.
    db.run("create table public.orders (id bigint not null, status int); insert into public.orders values (1, 0);");
    ObjectSet set{file("public", ObjectKind::Table, "orders", kOrders)};
    auto index = build_repository_index(set);
    auto sql = align_command_sql(align("align_table:public.orders"), index, client);
    ASSERT_TRUE(sql);
    // Only the missing total and note are added; id and status are left alone even though status
    // has another type live, and note's comment follows its column.
    EXPECT_EQ(*sql,
              "alter table\t\t\"public\".\"orders\"\n\tadd column\t\"total\" bigint default 0;\n\n"
              "alter table\t\t\"public\".\"orders\"\n\tadd column\t\"note\" text;\n"
              "comment on column \"public\".\"orders\".\"note\" is 'free text';");
    execute_in_transaction(client, *sql);
    EXPECT_EQ(db.run("select total, note is null from public.orders"), "0|t\n");
    // Column 4 is note: id and status come first, then total, then note, in attnum order.
    EXPECT_EQ(db.run("select col_description('public.orders'::regclass, 4)"), "free text\n");
    // Everything present now; the live status column keeps its other type.
    EXPECT_EQ(align_command_sql(align("align_table:public.orders"), index, client), std::nullopt);
}

TEST_F(Align, EnumAddsOnlyMissingLabels) {
    // The live mood lacks 'b'; same already matches, including the label with a doubled quote.
    db.run("create type public.mood as enum ('a', 'c'); create type public.same as enum ('x', 'it''s');");
    ObjectSet set{
        file("public", ObjectKind::Type, "mood", "create type \"public\".\"mood\" as enum (\n\t'a',\n\t'b',\n\t'c'\n);\n"),
        file("public", ObjectKind::Type, "same", "create type \"public\".\"same\" as enum ('x', 'it''s');\n"),
        file("public", ObjectKind::Type, "fresh", "create type \"public\".\"fresh\" as enum ('p', 'q''r');\n"),
    };
    auto index = build_repository_index(set);
    auto sql = align_object(index, "public", "mood", ObjectKind::Type, client);
    EXPECT_EQ(sql, "alter type \"public\".\"mood\" add value 'b';");
    execute_in_transaction(client, *sql);
    // Added labels go to the end of the sort order, so the labels read a,c,b rather than the
    // file's a,b,c.
    EXPECT_EQ(db.run("select string_agg(enumlabel, ',' order by enumsortorder) from pg_enum "
                     "where enumtypid = 'public.mood'::regtype"),
              "a,c,b\n");
    EXPECT_EQ(align_object(index, "public", "same", ObjectKind::Type, client), std::nullopt);
    // A type missing live gets every label (and fails when run, as the type is absent).
    EXPECT_EQ(align_object(index, "public", "fresh", ObjectKind::Type, client),
              "alter type \"public\".\"fresh\" add value 'p';\nalter type \"public\".\"fresh\" add value 'q''r';");
}

TEST_F(Align, CompositeAddsMissingAttributes) {
    // Dropping "B c" leaves only a dropped attribute row, which align still treats as missing, so
    // the attribute is added again.
    db.run("create type public.pair as (a int, \"B c\" text); alter type public.pair drop attribute \"B c\";");
    ObjectSet set{
        file("public", ObjectKind::Type, "pair",
             "create type \"public\".\"pair\" as (\n\t\"a\" integer,\n\t\"B c\" text,\n\t\"n\" numeric(10,2)\n);\n"),
        file("public", ObjectKind::Type, "span", "create type \"public\".\"span\" as range (subtype = integer);\n"),
        file("public", ObjectKind::Type, "base", "create type \"public\".\"base\";\n"),
        file("public", ObjectKind::Type, "bad", "create type \"public\".\"bad\" as (;\n"),
    };
    auto index = build_repository_index(set);
    auto sql = align_object(index, "public", "pair", ObjectKind::Type, client);
    EXPECT_EQ(sql,
              "alter type \"public\".\"pair\" add attribute \"B c\" text;\n"
              "alter type \"public\".\"pair\" add attribute \"n\" numeric(10,2);");
    execute_in_transaction(client, *sql);
    EXPECT_EQ(db.run("select string_agg(attname, ',' order by attnum) from pg_attribute "
                     "where attrelid = 'public.pair'::regclass and attnum > 0 and not attisdropped"),
              "a,B c,n\n");
    EXPECT_EQ(align_object(index, "public", "pair", ObjectKind::Type, client), std::nullopt);
    // A range, a shell type and an unparseable definition are all refused with the same message,
    // which names the type.
    for (const char* name : {"span", "base", "bad"}) {
        EXPECT_EQ(testing::error_message([&] { align_object(index, "public", name, ObjectKind::Type, client); }),
                  fmt::format("align_composite called on non-composite type public.{}", name));
    }
}

TEST_F(Align, ReplaceableKindsAreRewrittenAsCreateOrReplace) {
    db.run("create table public.t (a int);"
           "create function public.f() returns int language sql as $$ select 1 $$;"
           "create function public.trg() returns trigger language plpgsql as $$ begin return new; end $$;");
    ObjectSet set{
        file("public", ObjectKind::Function, "f",
             "create function \"public\".\"f\"() returns integer language sql as $$ select 2 $$;\n"),
        file("public", ObjectKind::Procedure, "p",
             "create procedure \"public\".\"p\"() language sql as $$ select 1 $$;\n"),
        // Written by hand, in upper case.
        file("public", ObjectKind::View, "v", "CREATE VIEW public.v AS SELECT public.f() AS x;\n"),
        file("public", ObjectKind::Trigger, "t",
             "CREATE\tTRIGGER t_trg BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION public.trg();\n"),
    };
    auto index = build_repository_index(set);
    // The file's create function becomes create or replace function, with the rest of the text
    // unchanged.
    EXPECT_EQ(align_object(index, "public", "f", ObjectKind::Function, client),
              "create or replace function \"public\".\"f\"() returns integer language sql as $$ select 2 $$;\n");
    std::string all;
    for (auto [kind, name] : {std::pair{ObjectKind::Function, "f"}, std::pair{ObjectKind::Procedure, "p"},
                              std::pair{ObjectKind::View, "v"}, std::pair{ObjectKind::Trigger, "t"}}) {
        auto sql = align_object(index, "public", name, kind, client);
        ASSERT_TRUE(sql);
        all += *sql;
    }
    // Runs twice: every statement replaces in place.
    execute_in_transaction(client, all);
    execute_in_transaction(client, all);
    // x is 2, the body from the repository, so the view now calls the replaced function.
    EXPECT_EQ(db.run("select x from public.v"), "2\n");
    // Running the statements twice still leaves one t_trg, so the hand-written upper-case trigger
    // was rewritten to replace in place.
    EXPECT_EQ(db.run("select count(*) from pg_trigger where tgname = 't_trg'"), "1\n");
}

TEST_F(Align, UnalignableKindsAndMissingFiles) {
    ObjectSet set{file("public", ObjectKind::Index, "orders_pkey", "create unique index ...;\n"),
                  file("public", ObjectKind::MaterializedView, "mv", "create materialized view ...;\n")};
    auto index = build_repository_index(set);
    // Index and materialized view files exist but are refused; align_table on orders_pkey finds no
    // file even though an index by that name exists, so the lookup goes by kind as well as name.
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align_index:public.orders_pkey"), index, client); }),
              "align of a index is not yet executable (needs live-state convergence)");
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align:public.mv"), index, client); }),
              "align of a materialized view is not yet executable (needs live-state convergence)");
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align_index:public.other_idx"), index, client); }),
              "no repository file for index \"public\".\"other_idx\"");
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align_table:public.orders_pkey"), index, client); }),
              "no repository file for table \"public\".\"orders_pkey\"");
}

TEST_F(Align, BareAlignResolvesTheKindByName) {
    db.run("create table public.orders (id bigint not null);");
    ObjectSet only_table{file("public", ObjectKind::Table, "orders", kOrders)};
    auto index = build_repository_index(only_table);
    // A bare align with a single object of that name picks its kind, here the table.
    auto sql = align_command_sql(align("align:public.orders"), index, client);
    ASSERT_TRUE(sql);
    EXPECT_TRUE(sql->starts_with("alter table\t\t\"public\".\"orders\"\n\tadd column\t\"total\"")) << *sql;
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align:public.customers"), index, client); }),
              "align: no repository file for public.customers");

    ObjectSet with_view{file("public", ObjectKind::Table, "orders", kOrders),
                        file("public", ObjectKind::View, "orders", "create view ...;\n")};
    auto index2 = build_repository_index(with_view);
    // A table and a view of one name make the bare form ambiguous, and the error lists both kinds.
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align:public.orders"), index2, client); }),
              "align:public.orders is ambiguous — candidates: table, view; use the kind-explicit align_<kind>");

    ObjectSet with_fk{file("public", ObjectKind::Table, "orders", kOrders),
                      file("public", ObjectKind::ForeignKey, "orders", "alter table ...;\n")};
    auto index3 = build_repository_index(with_fk);
    // A foreign key file with the table's name also counts as a candidate.
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align:public.orders"), index3, client); }),
              "align:public.orders is ambiguous — candidates: table, foreign key; use the kind-explicit align_<kind>");
    // The kind-explicit form settles it.
    EXPECT_TRUE(align_command_sql(align("align_table:public.orders"), index3, client));
}

TEST_F(Align, SchemaWideAlignsEveryAlignableObjectInOrder) {
    db.run("create table public.orders (id bigint not null);"
           "create type public.mood as enum ('a');");
    ObjectSet set{
        file("app", ObjectKind::Schema, "", "comment on schema \"app\" is 'application';\n"),
        file("app", ObjectKind::Table, "items",
             "create table \"app\".\"items\" (\n\t\"id\" bigint not null\n);\n"),
        file("public", ObjectKind::Schema, "", "comment on schema \"public\" is 'standard';\n"),
        file("public", ObjectKind::Type, "mood", "create type \"public\".\"mood\" as enum ('a', 'b');\n"),
        file("public", ObjectKind::Table, "orders", kOrders),
        file("public", ObjectKind::Function, "f",
             "create function \"public\".\"f\"() returns integer language sql as $$ select 2 $$;\n"),
        file("public", ObjectKind::Index, "orders_idx", "create index ...;\n"),
        file("public", ObjectKind::ForeignKey, "orders", "alter table ...;\n"),
        file("public", ObjectKind::DefaultPrivileges, "", "alter default privileges ...;\n"),
        file("empty", ObjectKind::Index, "i", "create index ...;\n"),
    };
    auto index = build_repository_index(set);
    // The kind the macro names is not consulted for the schema-wide form.
    for (const char* line : {"align:public", "align_table:public", "align_schema:public"}) {
        auto sql = align_command_sql(align(line), index, client);
        ASSERT_TRUE(sql) << line;
        // Order is schema comment, type, table, function; the index, foreign key and default
        // privileges add nothing. status is added here because the live orders has only id.
        EXPECT_EQ(*sql,
                  "comment on schema \"public\" is 'standard';\n\n\n"
                  "alter type \"public\".\"mood\" add value 'b';\n\n"
                  "alter table\t\t\"public\".\"orders\"\n\tadd column\t\"total\" bigint default 0;\n\n"
                  "alter table\t\t\"public\".\"orders\"\n\tadd column\t\"note\" text;\n"
                  "comment on column \"public\".\"orders\".\"note\" is 'free text';\n\n"
                  "alter table\t\t\"public\".\"orders\"\n\tadd column\t\"status\" text;\n\n"
                  "create or replace function \"public\".\"f\"() returns integer language sql as $$ select 2 $$;\n")
            << line;
    }
    // A schema holding only an index, and a schema with no files at all, both give nullopt.
    EXPECT_EQ(align_command_sql(align("align:empty"), index, client), std::nullopt);
    EXPECT_EQ(align_command_sql(align("align:nowhere"), index, client), std::nullopt);

    // A schema missing live is created before its file's text runs.
    auto app = align_command_sql(align("align:app"), index, client);
    ASSERT_TRUE(app);
    // The table is missing live too, so items gets its id column as an added column, without not
    // null.
    EXPECT_EQ(*app,
              "create schema \"app\";\n\ncomment on schema \"app\" is 'application';\n\n\n"
              "alter table\t\t\"app\".\"items\"\n\tadd column\t\"id\" bigint;");
    // The table is missing too, so the column statement fails; the schema part runs.
    execute_in_transaction(client, "create schema \"app\";\n\ncomment on schema \"app\" is 'application';\n");
    EXPECT_EQ(db.run("select obj_description('app'::regnamespace)"), "application\n");
    // Once the schema exists live, align_object on it returns the file's text alone, without
    // create schema.
    EXPECT_EQ(align_object(index, "app", "", ObjectKind::Schema, client), "comment on schema \"app\" is 'application';\n");
}

// Kinds of type that align cannot handle are passed over by the schema-wide
// form, and still refused when named.
TEST_F(Align, SchemaWidePassesOverTypesItCannotAlign) {
    ObjectSet set{
        file("public", ObjectKind::Schema, "", ""),
        file("public", ObjectKind::Type, "span", "create type \"public\".\"span\" as range (subtype = integer);\n"),
        file("public", ObjectKind::Type, "weird", "create type this is not sql;\n"),
        file("public", ObjectKind::Function, "f", "create function f() returns int language sql as $$ select 1 $$;\n"),
    };
    auto index = build_repository_index(set);
    // The empty schema text leaves only separators, the range and unparseable types are skipped,
    // and only the function remains.
    EXPECT_EQ(align_command_sql(align("align:public"), index, client),
              "\n\ncreate or replace function f() returns int language sql as $$ select 1 $$;\n");
    EXPECT_EQ(testing::error_message([&] { align_command_sql(align("align_type:public.span"), index, client); }),
              "align_composite called on non-composite type public.span");
}

}  // namespace
}  // namespace kelm
