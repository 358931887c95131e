// Hand-written edits of the example shop, as a developer writes SQL rather
// than as the exporter does: apply converges and proves it, nothing is left
// for a second apply, verify is clean, the next apply sees no drift, and a
// real out-of-band change is still reported.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "support/support.hpp"
#include "verbs/object_comparison.hpp"
#include "verbs/scratch_build.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

ProgramResult kelm(const std::string& verb, const fs::path& tree, const std::string& db,
                   const std::string& user = "") {
    std::vector<std::string> argv{kelm_binary().string(), verb, tree.string()};
    for (auto& a : superuser_cli_args(db)) {
        const bool user_value = !user.empty() && !argv.empty() && argv.back() == "-U";
        argv.push_back(user_value ? user : a);
    }
    return run_program(argv, {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A database built by examples/shop/build.sql and a copy of its repository.
struct Shop {
    ScratchDatabase db{"hw"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";

    Shop() {
        const auto& pg = scratch_pg();
        auto load = run_program({pg.get("BIN") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                                 pg.socket_conninfo(db.name()), "-f",
                                 (source_dir() / "examples/shop/build.sql").string()});
        if (load.exit_code != 0) throw std::runtime_error(load.err);
        fs::copy(source_dir() / "examples/shop/schema", tree, fs::copy_options::recursive);
    }

    // `text` put before `before` in `file`, or appended when `before` is
    // empty; a file that does not exist is created.
    void edit(const std::string& file, const std::string& before, const std::string& text) const {
        const fs::path path = tree / file;
        std::string content = fs::exists(path) ? read_file(path) : "";
        if (before.empty()) {
            content += text;
        } else {
            const auto at = content.find(before);
            if (at == std::string::npos) throw std::runtime_error(before + " not in " + file);
            content.insert(at, text);
        }
        dir.write(fs::relative(path, dir.path()).string(), content);
    }
};

struct FileEdit {
    const char* file;
    const char* before;  // empty: appended
    const char* text;
};

struct Edit {
    const char* what;
    std::vector<FileEdit> files;
};

const Edit kEdits[] = {
    {"columns with defaults of several types",
     {{"shop/tables/customers.sql", "\t\"created_at\"",
       "\tphone text default 'none',\n\ttags text[] default '{}',\n\tratio numeric(5,2) default 1.5,\n"
       "\tactive boolean default true,\n\tseen date default current_date,\n"}}},
    {"a NOT NULL column with a default",
     {{"shop/tables/customers.sql", "\t\"created_at\"", "\tscore integer not null default 0,\n"}}},
    {"a check constraint",
     {{"shop/tables/orders.sql", "\tconstraint \"orders_pkey\"",
       "\tconstraint orders_total_max check (total <= 1000000),\n"}}},
    {"an index",
     {{"shop/indexes/orders_total_idx.sql", "",
       "create index orders_total_idx on shop.orders (total) where status = 'paid';\n"}}},
    {"a view",
     {{"reporting/views/big_orders.sql", "",
       "create view reporting.big_orders as\n  select o.id, o.total from shop.orders o where o.total > 100;\n"}}},
    {"a function",
     {{"shop/functions/order_count.sql", "",
       "create function shop.order_count(p bigint) returns bigint language sql stable\n"
       "  as $$ select count(*) from shop.orders where customer_id = p $$;\n"}}},
    {"a grant", {{"shop/tables/orders.sql", "", "grant insert, update on shop.orders to shop_reader;\n"}}},
    {"a comment",
     {{"shop/tables/orders.sql", "", "comment on column shop.orders.total is 'Gross amount';\n"}}},
    // The scratch build takes only what the differing objects need: these
    // reach an object through another one, or shape it from another file.
    {"a view on a hand-written view",
     {{"reporting/views/big_orders.sql", "",
       "create view reporting.big_orders as\n  select o.id, o.total from shop.orders o where o.total > 100;\n"},
      {"reporting/views/biggest_orders.sql", "",
       "create view reporting.biggest_orders as select id from reporting.big_orders where total > 1000;\n"}}},
    {"a sequence owned by a column, declared in the sequence's file",
     {{"shop/sequences/ticket_no.sql", "",
       "create sequence shop.ticket_no;\nalter sequence shop.ticket_no owner to shop_owner;\n"
       "alter sequence shop.ticket_no owned by shop.customers.name;\n"}}},
    {"a foreign key on a column with a unique index of its own",
     {{"shop/tables/refunds.sql", "", "create table shop.refunds (id bigint primary key, customer_name text);\n"},
      {"shop/indexes/customers_name_idx.sql", "", "create unique index customers_name_idx on shop.customers (name);\n"},
      {"shop/foreign_keys/refunds.sql", "",
       "alter table shop.refunds add constraint refunds_customer_fk foreign key (customer_name)\n"
       "  references shop.customers (name);\n"}}},
};

void PrintTo(const Edit& e, std::ostream* os) { *os << e.what; }

class HandWrittenEdit : public ::testing::TestWithParam<Edit> {};

TEST_P(HandWrittenEdit, ConvergesVerifiesAndStaysConverged) {
    const Edit& e = GetParam();
    Shop shop;
    // A database kelm already manages: the edit's apply makes its scratch
    // database ahead, while the export runs.
    auto managed = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(managed.exit_code, 0) << managed.out << managed.err;
    for (const FileEdit& f : e.files) shop.edit(f.file, f.before, f.text);

    // plan, too, makes its scratch database ahead for a changed repository.
    auto planned = kelm("plan", shop.tree, shop.db.name());
    EXPECT_EQ(planned.exit_code, 0) << planned.out << planned.err;
    EXPECT_FALSE(contains(planned.out, "Nothing to plan")) << planned.out;
    EXPECT_EQ(planned.err, "");
    auto first = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "Applied and verified.")) << first.out;
    // Converged as every verb sees it: the next apply finds no drift and
    // nothing to do, verify nothing to report, plan nothing to plan.
    auto second = kelm("apply", shop.tree, shop.db.name());
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(second.out.starts_with("Verified (already converged).")) << second.err << second.out;
    auto verify = kelm("verify", shop.tree, shop.db.name());
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    auto plan = kelm("plan", shop.tree, shop.db.name());
    EXPECT_EQ(plan.out, "Nothing to plan: the database matches the repository.\n") << plan.err;
    // The scratch database is gone.
    EXPECT_EQ(psql("select count(*) from pg_database where datname like '" + shop.db.name() + "\\_kelm\\_%'"),
              "0\n");
}

INSTANTIATE_TEST_SUITE_P(HandWrittenRepository, HandWrittenEdit, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<Edit>& info) { return parameter_name(info.param.what); });

TEST(HandWrittenRepository, OutOfBandChangeIsStillReported) {
    Shop shop;
    std::set<std::string> made;  // rows share some edits: each is made once
    for (const Edit& e : kEdits) {
        for (const FileEdit& f : e.files) {
            if (made.insert(std::string(f.file) + f.text).second) shop.edit(f.file, f.before, f.text);
        }
    }
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;

    // What that apply proved spares every later run the scratch build: the
    // exporter is never run on a scratch database.
    const fs::path exports = shop.dir.path() / "exports";
    const fs::path wrapper = shop.dir.write(
        "bin/quarl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + exports.string() + "'\nexec '" +
                         (bin_dir() / "quarl").string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::map<std::string, std::string> logged{
        {"PATH", wrapper.parent_path().string() + ":" + std::getenv("PATH")}};
    for (const char* verb : {"verify", "plan", "apply"}) {
        auto clean = run_kelm(verb, shop.tree, shop.db.name(), {}, logged);
        EXPECT_EQ(clean.exit_code, 0) << verb << clean.out << clean.err;
        EXPECT_EQ(clean.err, "") << verb;
        const std::string runs = read_file(exports);
        EXPECT_FALSE(contains(runs, "_kelm_")) << verb << ": " << runs;
        EXPECT_TRUE(contains(runs, shop.db.name())) << verb << ": " << runs;
        fs::remove(exports);
    }

    shop.db.run("alter table shop.orders alter column total set default 0;\n"
                "create or replace view reporting.big_orders as select o.id, o.total from shop.orders o "
                "where o.total > 200;");
    auto diff = kelm("diff", shop.tree, shop.db.name());
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    EXPECT_TRUE(contains(diff.out, "alter   additive     table \"shop\".\"orders\"")) << diff.out;
    EXPECT_TRUE(contains(diff.out, "view \"reporting\".\"big_orders\"")) << diff.out;
    auto again = kelm("apply", shop.tree, shop.db.name());
    EXPECT_EQ(again.exit_code, 1) << again.out;
    EXPECT_TRUE(contains(again.err, "has drifted")) << again.err;
    // The files are not in the exporter's form, so the live schema's
    // fingerprint recorded after the apply is not the deployment's: the
    // refusal says which record each is and names the one `kelm version`
    // and the apply's line show.
    std::vector<std::string> version_argv{kelm_binary().string(), "version"};
    for (auto& a : superuser_cli_args(shop.db.name())) version_argv.push_back(a);
    const auto version = run_program(version_argv, {}, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    const std::string shown = version.out.substr(version.out.find("fingerprint: ") + 13, 16);
    EXPECT_TRUE(contains(applied.out, "(fingerprint " + shown + ")")) << applied.out;
    EXPECT_TRUE(contains(again.err, "verified after its last apply (fingerprint ")) << again.err;
    EXPECT_TRUE(contains(again.err, "shows it: fingerprint " + shown + ", deployed at ")) << again.err;
}

// The role that runs kelm, undeclared but shown by the export (it may
// create in the database), is the cluster's: no plan drops it or revokes
// the membership it deploys through.
TEST(HandWrittenRepository, TheRoleThatRunsKelmStaysWithItsMemberships) {
    psql("do $$ begin create role kelm_hw_deployer login createdb createrole; "
         "exception when duplicate_object or unique_violation then null; end $$;");
    psql("do $$ begin create role kelm_hw_app_owner; exception when duplicate_object or unique_violation then null; "
         "end $$;");
    psql("grant kelm_hw_app_owner to kelm_hw_deployer");
    ScratchDatabase db{"hw"};
    psql("grant create on database \"" + db.name() + "\" to kelm_hw_deployer");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    dir.write("schema/public/schema.sql",
              "create schema if not exists \"public\" authorization \"pg_database_owner\";\n"
              "comment on schema \"public\" is 'standard public schema';\ngrant usage on schema public to public;\n");
    dir.write("schema/pg_global/roles/kelm_hw_app_owner.sql", "CREATE ROLE kelm_hw_app_owner;\n");
    dir.write("schema/app/schema.sql", "CREATE SCHEMA app AUTHORIZATION kelm_hw_app_owner;\n");
    dir.write("schema/app/tables/t.sql", "CREATE TABLE app.t (id int);\nALTER TABLE app.t OWNER TO kelm_hw_app_owner;\n");

    const auto applied = kelm("apply", tree, db.name(), "kelm_hw_deployer");
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_FALSE(contains(applied.out, "role")) << applied.out;
    const auto again = kelm("apply", tree, db.name(), "kelm_hw_deployer");
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.out, "Verified (already converged).")) << again.out;
    EXPECT_EQ(psql("select count(*) from pg_auth_members a join pg_roles r on r.oid = a.roleid "
                   "join pg_roles m on m.oid = a.member where r.rolname = 'kelm_hw_app_owner' "
                   "and m.rolname = 'kelm_hw_deployer'"),
              "1\n");
}

// The database's own settings are its applications': kelm writes its
// records and runs its statements whatever they say, and reads a backslash
// in its statements as the standard form does.
TEST(HandWrittenRepository, TheDatabasesOwnSessionSettingsDoNotStopKelm) {
    ScratchDatabase db{"hw"};
    psql("alter database \"" + db.name() + "\" set default_transaction_read_only = on;\n"
         "alter database \"" + db.name() + "\" set statement_timeout = '5ms';\n"
         "alter database \"" + db.name() + "\" set standard_conforming_strings = off;");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    dir.write("schema/public/tables/paths.sql",
              "CREATE TABLE paths (p text DEFAULT E'C:\\\\temp');\nCOMMENT ON TABLE paths IS E'C:\\\\new';\n");
    const auto applied = kelm("apply", tree, db.name());
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    const auto again = kelm("apply", tree, db.name());
    EXPECT_TRUE(contains(again.out, "Verified (already converged).")) << again.out << again.err;
    psql("alter database \"" + db.name() + "\" reset statement_timeout");
    EXPECT_EQ(psql("select pg_get_expr(adbin, adrelid) || ' ' || obj_description('paths'::regclass, 'pg_class') "
                   "from pg_attrdef where adrelid = 'paths'::regclass",
                   db.name()),
              "'C:\\\\temp'::text C:\\new\n");  // printed for the database's own reading
}

// Compared by text when the build fails: a file as the exporter wrote it is
// the same, and a table written with its foreign key inline keeps both its
// columns and its key, whatever the words.
TEST(HandWrittenRepository, ByTextExportedFilesAreTheSameAndInlineKeysAreThere) {
    ScratchDatabase db{"hw"};
    db.run("create type mood as enum ('a');\ncreate table r (id serial primary key);\n"
           "create table c (r_id int references r);\n");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(db.name(), tree);
    dir.write("schema/public/types/mood.sql", read_file(tree / "public/types/mood.sql") + "/* unfinished\n");
    dir.write("schema/public/tables/c.sql", "CREATE TABLE c (r_id int REFERENCES r);\n");
    const auto verified = kelm("verify", tree, db.name());
    EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
    EXPECT_TRUE(contains(verified.err, "comparing by text only")) << verified.err;
    EXPECT_TRUE(contains(verified.out, "type \"public\".\"mood\"")) << verified.out;
    EXPECT_FALSE(contains(verified.out, "\"r\"")) << verified.out;
    EXPECT_FALSE(contains(verified.out, "\"r_id_seq\"")) << verified.out;
    EXPECT_TRUE(contains(verified.out, ", 0 destructive.")) << verified.out;
}

TEST(HandWrittenRepository, WithoutCreatedbComparesByTextAndSaysWhy) {
    psql("do $$ begin create role kelm_hw_nocreatedb login nocreatedb; "
         "exception when duplicate_object or unique_violation then null; end $$;");
    Shop shop;
    const char* view = "create view reporting.big_orders as\n  select o.id, o.total from shop.orders o "
                       "where o.total > 100;\n";
    shop.edit("reporting/views/big_orders.sql", "", view);
    shop.db.run(view);

    // Owned by the one who runs the comparison, as the file names no owner.
    auto as_owner = kelm("verify", shop.tree, shop.db.name());
    EXPECT_EQ(as_owner.exit_code, 0) << as_owner.out << as_owner.err;

    auto textual = kelm("verify", shop.tree, shop.db.name(), "kelm_hw_nocreatedb");
    EXPECT_EQ(textual.exit_code, 1) << textual.out << textual.err;
    EXPECT_TRUE(contains(textual.out, "view \"reporting\".\"big_orders\"")) << textual.out;
    const std::string note = "comparing by text only";
    const auto at = textual.err.find(note);
    EXPECT_NE(at, std::string::npos) << textual.err;
    EXPECT_EQ(textual.err.find(note, at + 1), std::string::npos) << textual.err;

    // apply cannot decide either: it says why, every time, instead of
    // re-creating the view on every run.
    psql("alter database \"" + shop.db.name() + "\" owner to kelm_hw_nocreatedb");
    const std::string before = schema_dump(shop.db.name(), {"-N", "kelm"});
    for (const char* verb : {"apply", "apply", "plan"}) {
        auto refused = kelm(verb, shop.tree, shop.db.name(), "kelm_hw_nocreatedb");
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_EQ(refused.out.find("Applying"), std::string::npos) << refused.out;
        EXPECT_TRUE(contains(refused.err, "error: cannot tell whether 1 object(s) match their files")) << refused.err;
        EXPECT_TRUE(contains(refused.err, "(the role \"kelm_hw_nocreatedb\" lacks the CREATEDB right that a scratch "
                                          "database needs: grant it (alter role \"kelm_hw_nocreatedb\" createdb) or "
                                          "run kelm as a role that has it)"))
            << refused.err;
        EXPECT_TRUE(contains(refused.err, ":\n  view \"reporting\".\"big_orders\"\n")) << refused.err;
    }
    EXPECT_EQ(schema_dump(shop.db.name(), {"-N", "kelm"}), before);
}

// kelm.toml's search_path is the database's: the scratch build reads an
// unqualified name in a file as the live database does.
TEST(HandWrittenRepository, ConfiguredSearchPathReadsUnqualifiedNamesAsTheDatabaseDoes) {
    Shop shop;
    shop.dir.write("kelm.toml", "[database.settings]\nsearch_path = \"shop, public\"\n");
    shop.edit("reporting/views/paid_orders.sql", "",
              "CREATE VIEW reporting.paid_orders AS SELECT id, total FROM orders WHERE status = 'paid';\n");
    // A body is read when the plan creates it, before the setting itself is
    // given to the database.
    shop.edit("reporting/functions/order_count.sql", "",
              "CREATE FUNCTION reporting.order_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM orders $$;\n");
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    auto again = kelm("apply", shop.tree, shop.db.name());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out;
    EXPECT_EQ(shop.db.run("select count(*) from reporting.paid_orders"), "0\n");
    EXPECT_EQ(shop.db.run("select reporting.order_count() >= 0"), "t\n");

    // The same files read with another search_path mean other objects: what
    // the last apply proved under the old one proves nothing now.
    shop.edit("shop/functions/tag.sql", "", "CREATE FUNCTION shop.tag() RETURNS text LANGUAGE sql AS $$ SELECT 'shop' $$;\n");
    shop.edit("public/functions/tag.sql", "",
              "CREATE FUNCTION public.tag() RETURNS text LANGUAGE sql AS $$ SELECT 'public' $$;\n");
    shop.edit("reporting/tables/tagged.sql", "", "CREATE TABLE reporting.tagged (t text DEFAULT tag());\n");
    auto tagged = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(tagged.exit_code, 0) << tagged.out << tagged.err;
    shop.dir.write("kelm.toml", "[database.settings]\nsearch_path = \"public, shop\"\n");
    auto reread = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(reread.exit_code, 0) << reread.out << reread.err;
    EXPECT_EQ(shop.db.run("insert into reporting.tagged default values returning t"), "public\n");
    auto settled = kelm("apply", shop.tree, shop.db.name());
    EXPECT_TRUE(settled.out.starts_with("Verified (already converged).")) << settled.out << settled.err;
}

// Without settings in kelm.toml, the database's own settings that decide
// what a literal means (here its time zone) read the files in the scratch
// build as they read them for whoever loaded them into the database.
TEST(HandWrittenRepository, TheDatabasesOwnTimeZoneReadsTheFiles) {
    Shop shop;
    shop.db.run("alter database " + shop.db.name() + " set timezone = 'Asia/Tokyo'");
    const char* table = "CREATE TABLE reporting.stamped (at timestamptz DEFAULT '2024-01-01 00:00');\n";
    shop.edit("reporting/tables/stamped.sql", "", table);
    shop.db.run(table);
    auto verified = kelm("verify", shop.tree, shop.db.name());
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(shop.db.run("set timezone = 'Asia/Tokyo'; insert into reporting.stamped default values returning "
                          "at::text"),
              "2024-01-01 00:00:00+09\n");
}

// Default privileges give a new table grants its own file does not state:
// a file that reads the same as the live table without them does not make
// the table the same, and a grant revoked out of band is reported.
TEST(HandWrittenRepository, AGrantDefaultPrivilegesGiveIsCompared) {
    Shop shop;
    const char* privileges = "ALTER DEFAULT PRIVILEGES IN SCHEMA reporting GRANT SELECT ON TABLES TO shop_reader;\n";
    const char* table = "CREATE TABLE reporting.noted (id int);\n";
    shop.edit("reporting/default_privileges.sql", "", privileges);
    shop.edit("reporting/tables/noted.sql", "", table);
    shop.db.run(std::string(privileges) + table);
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    shop.db.run("revoke select on reporting.noted from shop_reader");
    auto diff = kelm("diff", shop.tree, shop.db.name());
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    EXPECT_TRUE(contains(diff.out, "table \"reporting\".\"noted\"")) << diff.out;
    auto forced = run_kelm("apply", shop.tree, shop.db.name(), {"--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_EQ(shop.db.run("select has_table_privilege('shop_reader', 'reporting.noted', 'select')"), "t\n");
}

// The server keeps -1::int as a minus over a cast number and prints it
// "(- 1)", which it reads back as the constant: a plan from that form would
// never match the file, so it is refused; the constant written as such
// converges.
TEST(HandWrittenRepository, AMinusBeforeACastNumberIsRefusedUpFront) {
    Shop shop;
    shop.edit("reporting/views/negated.sql", "", "CREATE VIEW reporting.negated AS SELECT -1::int AS n, -2.5 AS m;\n");
    auto refused = kelm("apply", shop.tree, shop.db.name());
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_TRUE(contains(refused.err, "view \"reporting\".\"negated\" \u2014 the server prints a minus before a cast "
                                      "number (-1::int) as (- 1)"))
        << refused.err;
    EXPECT_EQ(shop.db.run("select count(*) from pg_views where viewname = 'negated'"), "0\n");
    shop.dir.write("schema/reporting/views/negated.sql",
                   "CREATE VIEW reporting.negated AS SELECT (-1)::int AS n, -2.5 AS m;\n");
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    auto again = kelm("apply", shop.tree, shop.db.name());
    EXPECT_TRUE(contains(again.out, "Verified (already converged).")) << again.out << again.err;
}

// The preflight makes what the files are read against (here an extension's
// operators, which a check's unqualified operator now resolves to): what an
// apply proved before it changed proves nothing after.
TEST(HandWrittenRepository, AChangedPreflightEndsWhatTheProofsProved) {
    Shop shop;
    shop.edit("reporting/tables/flagged.sql", "",
              "CREATE TABLE reporting.flagged (ids int[] CHECK (NOT (ids && '{0}')));\n");
    auto applied = kelm("apply", shop.tree, shop.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    shop.db.run("create extension intarray");
    shop.dir.write("config/preflight.sql", "CREATE EXTENSION IF NOT EXISTS intarray;\n");
    auto verified = kelm("verify", shop.tree, shop.db.name());
    EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
    EXPECT_TRUE(contains(verified.out, "\"reporting\".\"flagged\"")) << verified.out;
}

// Compared by text, an index written in its table's file is still the
// index the database holds: at worst spelled otherwise, never missing.
TEST(HandWrittenRepository, WithoutCreatedbAnIndexInItsTablesFileIsNotMissing) {
    psql("do $$ begin create role kelm_hw_nocreatedb login nocreatedb; "
         "exception when duplicate_object or unique_violation then null; end $$;");
    Shop shop;
    const char* index = "CREATE INDEX customers_name_idx ON shop.customers (name);\n";
    shop.edit("shop/tables/customers.sql", "", index);
    shop.db.run(index);
    auto textual = kelm("verify", shop.tree, shop.db.name(), "kelm_hw_nocreatedb");
    EXPECT_TRUE(contains(textual.err, "comparing by text only")) << textual.err;
    EXPECT_FALSE(contains(textual.out, "drop")) << textual.out;
    EXPECT_FALSE(contains(textual.out, "destructive  index")) << textual.out;
}

TEST(HandWrittenRepository, ScratchNamesAreTheTargetsWithARandomSuffixWithinTheLimit) {
    // A two-byte character across the limit, and one just within it.
    const std::string split = std::string(48, 'a') + "\xc3\xa9" + "bbbb";
    const std::string whole = std::string(47, 'a') + "\xc3\xa9" + "bbbb";
    for (const std::string& target : {std::string("shop"), split, whole}) {
        const std::string a = scratch_database_name(target);
        const std::string b = scratch_database_name(target);
        EXPECT_NE(a, b);
        EXPECT_LE(a.size(), 63u) << a;
        EXPECT_TRUE(target.starts_with(a.substr(0, a.find("_kelm_")))) << a;
        EXPECT_NE(static_cast<unsigned char>(a[a.find("_kelm_") - 1]), 0xc3) << "a character cut in two";
        if (target == whole) {
            EXPECT_TRUE(a.starts_with(whole.substr(0, 49))) << a;
        }
    }
}

}  // namespace
}  // namespace kelm
