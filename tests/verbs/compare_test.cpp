// diff and verify end to end: the kelm binary against the scratch cluster,
// with the real exporter and formatter on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "deploy/bookkeeping.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

const char* const kSchemaSql = R"(
create schema app;
create type app.status as enum ('new', 'paid');
create table app.customers (
    id bigint generated always as identity primary key,
    email text not null unique,
    status app.status not null default 'new'
);
comment on table app.customers is 'Who buys';
create table app.orders (
    id bigint primary key,
    customer_id bigint not null references app.customers (id),
    total numeric(12, 2) not null check (total >= 0)
);
create index orders_customer_idx on app.orders (customer_id);
create view app.big_orders as select id, total from app.orders where total > 100;
create function app.order_count(p_customer bigint) returns bigint language sql stable
    as $$ select count(*) from app.orders where customer_id = p_customer $$;
)";

struct Repo {
    ScratchDatabase db{"cmp"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";

    Repo() {
        db.run(kSchemaSql);
        export_repository(db.name(), tree);
    }

    std::vector<std::string> connection() const { return superuser_cli_args(db.name()); }
    ProgramResult kelm(const std::string& verb, const std::map<std::string, std::string>& env = {},
                       const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{kelm_binary().string(), verb, tree.string()};
        auto c = connection();
        argv.insert(argv.end(), c.begin(), c.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, env, {"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});
    }
};

const char* const kClean = "No differences: the database matches the repository.\n";

TEST(CompareVerbs, CleanThenEachKindOfDriftIsReported) {
    Repo repo;
    auto verify = repo.kelm("verify");
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(verify.out, kClean);

    // The bookkeeping schema is never a difference.
    repo.db.run(bookkeeping_ddl());
    EXPECT_EQ(repo.kelm("verify").out, kClean);

    repo.db.run("drop view app.big_orders;"
                "alter table app.customers add column nickname text;"
                "create or replace function app.order_count(p_customer bigint) returns bigint language sql stable "
                "as $$ select count(*) + 0 from app.orders where customer_id = p_customer $$;"
                "create table app.audit (at timestamptz);");
    repo.dir.write("kelm.toml", "[database.settings]\nwork_mem = \"'8MB'\"\n");
    const std::string report =
        "  drop    destructive  table \"app\".\"audit\" \u2014 the table is dropped with its rows (table_drop; "
        "table_rename if it is renamed)\n"
        // The live column that the repository lacks would be dropped.
        "  alter   destructive  table \"app\".\"customers\" \u2014 column \"nickname\" is dropped (column_drop; "
        "column_rename if it is renamed)\n"
        "  alter   additive     function \"app\".\"order_count\"\n"
        "  create  additive     view \"app\".\"big_orders\"\n"
        "  set     additive     database setting \"work_mem\"\n"
        "\n5 difference(s), 2 destructive.\n";
    auto diff = repo.kelm("diff");
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    EXPECT_EQ(diff.out, report);

    auto failed = repo.kelm("verify");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, report);
    EXPECT_EQ(failed.err, "\nverify failed: the database does not match the repository (5 difference(s)).\n");

    // A setting only in the database is to be reset.
    repo.db.run("alter database \"" + repo.db.name() + "\" set work_mem = '8MB';"
                "alter database \"" + repo.db.name() + "\" set lock_timeout = '3s'");
    auto settings = repo.kelm("diff");
    EXPECT_NE(settings.out.find("  reset   additive     database setting \"lock_timeout\"\n"), std::string::npos)
        << settings.out;
    EXPECT_EQ(settings.out.find("\"work_mem\""), std::string::npos) << settings.out;
}

// A setting value that would end the comparison's transaction and run SQL of
// its own is refused before it reaches the server; diff and verify change
// nothing and say which setting is wrong.
TEST(CompareVerbs, ASettingValueCannotRunSql) {
    Repo repo;
    repo.db.run("create table app.big (id int); insert into app.big values (1);");
    repo.dir.write("kelm.toml",
                   "[database.settings]\nstatement_timeout = \"'1s'; commit; drop table app.big\"\n");
    for (const char* verb : {"diff", "verify"}) {
        auto r = repo.kelm(verb);
        EXPECT_EQ(r.exit_code, 1) << verb << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("database setting \"statement_timeout\" in kelm.toml must be one SQL value"),
                  std::string::npos)
            << verb << "\n" << r.err;
        EXPECT_EQ(repo.db.run("select count(*) from app.big"), "1\n") << verb;
    }
    EXPECT_EQ(repo.db.run("select count(*) from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase "
                          "where d.datname = current_database()"),
              "0\n");
}

// diff and verify leave alone the exported files that already mean what the
// repository's files mean, so pg_format runs only on the rest: here the one
// function whose body pg_format breaks (`p$function$` becomes `p$function $`),
// which therefore only the formatted export matches. plan formats them all.
TEST(CompareVerbs, PgFormatterBackend) {
    Repo repo;
    repo.db.run("create function app.is_one(p int) returns boolean language sql immutable as $$select 1 = p$$;");
    fs::remove_all(repo.tree);
    fs::create_directories(repo.tree);
    std::vector<std::string> argv{(bin_dir() / "quarl").string()};
    for (auto& a : superuser_cli_args(repo.db.name())) argv.push_back(a);
    argv.push_back("--filter-extension-schemas");
    argv.push_back(repo.tree.string());
    auto r = run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The repository in pg_format's own form: one run over every file (a
    // run per file would cost a Perl start each).
    std::vector<std::string> in_place{"pg_format", "-i"};
    for (const auto& entry : fs::recursive_directory_iterator(repo.tree)) {
        if (entry.path().extension() == ".sql") in_place.push_back(entry.path().string());
    }
    auto f = run_program(in_place);
    ASSERT_EQ(f.exit_code, 0) << f.err;
    const fs::path log = repo.dir.path() / "formatted";
    const fs::path wrapper = repo.dir.write(
        "bin/pg_format", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\nexec pg_format \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    repo.dir.write("kelm.toml", "[format]\nformatter = \"pgformatter\"\npath = \"" + wrapper.string() + "\"\n");
    auto formatted_files = [&] {
        std::vector<std::string> names;
        std::istringstream lines(fs::exists(log) ? read_file(log) : "");
        for (std::string line; std::getline(lines, line);) {
            // Paths below the export directory, kelm-export.XXXXXX.
            const auto dir = line.find("/kelm-export.");
            if (line.ends_with(".sql") && dir != std::string::npos) names.push_back(line.substr(line.find('/', dir + 1) + 1));
        }
        std::sort(names.begin(), names.end());
        fs::remove(log);
        return names;
    };
    auto verify = repo.kelm("verify");
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, kClean);
    EXPECT_EQ(formatted_files(), std::vector<std::string>{"app/functions/is_one.sql"});

    auto plan = repo.kelm("plan");
    EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
    std::vector<std::string> every_file;
    for (const auto& entry : fs::recursive_directory_iterator(repo.tree)) {
        if (entry.path().extension() == ".sql") every_file.push_back(fs::relative(entry.path(), repo.tree).string());
    }
    std::sort(every_file.begin(), every_file.end());
    EXPECT_EQ(formatted_files(), every_file);

    // Once kelm manages the database, its exports also hold kelm's own
    // bookkeeping objects, which every run leaves out: pg_format is never
    // given them.
    auto adopt = repo.kelm("apply", {}, {"--adopt"});
    ASSERT_EQ(adopt.exit_code, 0) << adopt.out << adopt.err;
    formatted_files();
    verify = repo.kelm("verify");
    EXPECT_EQ(verify.out, kClean) << verify.err;
    EXPECT_EQ(formatted_files(), std::vector<std::string>{"app/functions/is_one.sql"});
    plan = repo.kelm("plan");
    EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
    EXPECT_EQ(formatted_files(), every_file);

    repo.db.run("drop index app.orders_customer_idx");
    auto diff = repo.kelm("diff");
    EXPECT_EQ(diff.out, "  create  additive     index \"app\".\"orders_customer_idx\"\n\n1 difference(s), 0 destructive.\n");
}

TEST(CompareVerbs, HelperAndConfigurationFailures) {
    Repo repo;
    TempDir stand_in;
    TempDir tmp;
    const std::string system_path = "/usr/local/bin:/usr/bin:/bin";

    // No helper on PATH: the preflight names every missing one at once.
    auto missing = repo.kelm("diff", {{"PATH", (bin_dir() / "..").string() + ":" + system_path}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("error: 2 required tool(s) could not be run:\n  quarl (schema export) — not found on PATH\n"
                                "  tovn (formatter) — not found on PATH\n"),
              std::string::npos)
        << missing.err;

    // A failing exporter: its message comes through, no temp dir is left.
    fs::copy(bin_dir() / "tovn", stand_in.path() / "tovn");
    stand_in.write("quarl", "#!/bin/sh\n[ \"$1\" = --version ] && { echo quarl 1; exit 0; }\necho 'no route to database' >&2\nexit 3\n");
    fs::permissions(stand_in.path() / "quarl", fs::perms::owner_all);
    auto failing = repo.kelm("diff", {{"PATH", stand_in.path().string() + ":" + system_path}, {"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_EQ(failing.err, "error: quarl exited unsuccessfully (exit status: 3):\nno route to database\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    // A bad kelm.toml stops the verb.
    repo.dir.write("kelm.toml", "[format]\nformatter = \"black\"\n");
    auto bad = repo.kelm("verify");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err.rfind("error: parsing " + (repo.dir.path() / "kelm.toml").string() + ": TOML parse error at line 2", 0), 0u)
        << bad.err;
}

TEST(CompareVerbs, PasswordNeverOnTheExportersCommandLine) {
    Repo repo;
    const auto& pg = scratch_pg();
    repo.db.run("grant all on schema app to " + pg.get("SCRAM_USER"));
    TempDir stand_in;
    TempDir record;
    fs::copy(bin_dir() / "tovn", stand_in.path() / "tovn");
    // Records what the process table shows for the exporter, then runs the real one.
    stand_in.write("quarl", "#!/bin/sh\ncat /proc/$$/cmdline >> '" + record.path().string() + "/cmdline'\nexec '" +
                                (bin_dir() / "quarl").string() + "' \"$@\"\n");
    fs::permissions(stand_in.path() / "quarl", fs::perms::owner_all);
    const std::string password = pg.get("SCRAM_PASSWORD");
    std::vector<std::string> argv{kelm_binary().string(), "diff", repo.tree.string(), "-h", "localhost", "-p", pg.port(),
                                  "-U", pg.get("SCRAM_USER"), "-d", repo.db.name(), "-W", password,
                                  "--sslmode", "verify-full", "--sslrootcert", pg.ca_file()};
    auto r = run_program(argv, {{"PATH", stand_in.path().string() + ":/usr/bin:/bin"}}, {"PGPASSWORD"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string cmdline = read_file(record.path() / "cmdline");
    EXPECT_NE(cmdline.find("--sslrootcert"), std::string::npos);
    EXPECT_EQ(cmdline.find(password), std::string::npos);
    EXPECT_EQ(r.out.find(password), std::string::npos);
    EXPECT_EQ(r.err.find(password), std::string::npos);

    // A wrong password fails without showing it.
    argv[12] = "wrong-" + password;
    auto wrong = run_program(argv, {{"PATH", stand_in.path().string() + ":/usr/bin:/bin"}}, {"PGPASSWORD"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err.find(password), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace kelm
