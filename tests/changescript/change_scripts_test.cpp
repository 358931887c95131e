// The change-script executor against the scratch cluster: reading the
// changes directory, the per-command journal, resuming a half-applied script,
// refusing an edited one, and adoption.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "changescript/change_scripts.hpp"
#include "db/query.hpp"
#include "deploy/bookkeeping.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// A database with the bookkeeping schema and an empty repository.
struct ExecDb {
    ScratchDatabase db{"xchg"};
    ObjectSet objects;
    RepositoryIndex index = build_repository_index(objects);
    DatabaseClient client{connect_superuser(db.name())};
    TempDir dir;
    std::vector<ApplyEvent> events;
    ApplyEventSink sink = [this](ApplyEvent e) { events.push_back(std::move(e)); };

    ExecDb() { execute_in_transaction(client, bookkeeping_ddl()); }

    std::vector<std::string> apply(const std::vector<ChangeScriptFile>& scripts) {
        return apply_change_scripts(scripts, index, dir.path() / "seeds", client, sink);
    }
    std::string journal() const {
        return db.run("select name, line, checksum from kelm.change_script_progress order by name");
    }
    std::string applied() const { return db.run("select name, checksum from kelm.applied_changes order by name"); }
};

TEST(ReadChangeScripts, ListsRegularFilesInByteOrder) {
    TempDir dir;
    EXPECT_TRUE(read_change_scripts(dir.path() / "missing").empty());

    dir.write("changes/9.sql", "execute_sql:select 9;\r\n");
    dir.write("changes/10.sql", "execute_sql:select 10;\n");
    dir.write("changes/.gitkeep", "");
    dir.write("changes/sub/inner.sql", "execute_sql:select 0;\n");
    fs::create_symlink(dir.path() / "changes/9.sql", dir.path() / "changes/link");
    const auto scripts = read_change_scripts(dir.path() / "changes");
    std::vector<std::string> names;
    for (const auto& s : scripts) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{".gitkeep", "10.sql", "9.sql", "link"}));
    EXPECT_EQ(scripts[2].text, "execute_sql:select 9;\r\n");

    const fs::path file = dir.write("plain", "x");
    EXPECT_EQ(error_chain([&] { read_change_scripts(file); }),
              (std::vector<std::string>{"reading changes directory " + file.string(),
                                        "Not a directory (os error 20)"}));
    // A script behind a link that leads nowhere would never run: an error.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "changes/broken");
    EXPECT_EQ(error_chain([&] { read_change_scripts(dir.path() / "changes"); }),
              (std::vector<std::string>{"reading " + (dir.path() / "changes/broken").string(),
                                        "No such file or directory (os error 2)"}));
    dir.write("bad/x.sql", "\xff\xfe");
    EXPECT_EQ(error_chain([&] { read_change_scripts(dir.path() / "bad"); }),
              (std::vector<std::string>{"reading " + (dir.path() / "bad/x.sql").string(),
                                        "stream did not contain valid UTF-8"}));
}

TEST(ChangeScriptChecksum, IsFnv1a64InSixteenHexDigits) {
    EXPECT_EQ(change_script_checksum(""), "cbf29ce484222325");
    EXPECT_EQ(change_script_checksum("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(change_script_checksum("foobar"), "85944171f73967e8");
}

// The journal query returns names hex-encoded.
std::string hex(std::string_view name) {
    std::string out;
    for (const unsigned char c : name) out += fmt::format("{:02x}", c);
    return out;
}

TEST(ParseScriptProgress, KeepsOnlyReadableRows) {
    const auto progress = parse_script_progress({
        hex("a.sql") + "\t3\tabc",
        hex("b.sql") + "\t+4\tx\ty",     // the checksum keeps further tabs
        hex("c.sql") + "\t-2\tc",
        hex("d.sql") + "\tthree\tc",     // not a number
        hex("e.sql") + "\t99999999999999999999\tc",  // overflows
        hex("f.sql") + "\t4",            // two pieces
        hex("a.sql") + "\t5\tdef",       // replaces the earlier row
        hex("g.sql") + "\t 1\tc",
        hex(" t\tab .sql ") + "\t7\tt",  // any name survives the round trip
        "h.sql\t1\tc",                  // not hex
        hex("i.sql").substr(1) + "\t1\tc",  // odd length
    });
    EXPECT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress.at("a.sql"), (ScriptProgress{5, "def"}));
    EXPECT_EQ(progress.at("b.sql"), (ScriptProgress{4, "x\ty"}));
    EXPECT_EQ(progress.at("c.sql"), (ScriptProgress{-2, "c"}));
    EXPECT_EQ(progress.at(" t\tab .sql "), (ScriptProgress{7, "t"}));
}

// Five commands of which the fourth fails on the server until the table it
// needs exists; the second (a seed file with only a header) yields no SQL.
const char* const kScript =
    "table_create:public.t\n"
    "seed:public.t\n"
    "\n"
    "execute_sql:insert into public.t values (1);\n"
    "execute_sql:insert into public.missing values (1);\n"
    "execute_sql:insert into public.t values (2);\n";

TEST(ApplyChangeScripts, JournalsEachCommandAndResumesAfterAFailure) {
    ExecDb x;
    x.objects = {{object_key("public", ObjectKind::Table, "t"), "create table public.t (id int primary key);\n"}};
    x.index = build_repository_index(x.objects);
    x.dir.write("seeds/public/t.csv", "id\n");
    const std::vector<ChangeScriptFile> scripts{{"01.sql", kScript}, {"02.sql", "execute_sql:select 1;\n"}};
    const std::string checksum = change_script_checksum(kScript);

    const auto chain = error_chain([&] { x.apply(scripts); });
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "applying change script '01.sql'");
    EXPECT_EQ(chain[1], "line 5");
    EXPECT_NE(chain[2].find("relation \"public.missing\" does not exist"), std::string::npos) << chain[2];
    // Commands 1 and 3 committed; the journal counts commands, not lines.
    EXPECT_EQ(x.journal(), "01.sql|3|" + checksum + "\n");
    EXPECT_EQ(x.db.run("select id from public.t"), "1\n");
    EXPECT_EQ(x.applied(), "");
    EXPECT_TRUE(x.events.empty());

    // An edited script is refused and the journal left as it was.
    std::vector<ChangeScriptFile> edited{{"01.sql", std::string(kScript) + "execute_sql:select 3;\n"}};
    EXPECT_EQ(error_of([&] { x.apply(edited); }).message(),
              fmt::format("change script '01.sql' was edited after a partial apply: progress is recorded at line 3 "
                          "for checksum {}, but the script now hashes to {}. Resolve the half-applied change "
                          "manually (and clear its kelm.change_script_progress row) before re-running.",
                          checksum, change_script_checksum(edited[0].text)));
    EXPECT_EQ(x.journal(), "01.sql|3|" + checksum + "\n");

    // Fixed in the database: the unchanged script resumes at command 4.
    x.db.run("create table public.missing (id int)");
    EXPECT_EQ(x.apply(scripts), (std::vector<std::string>{"01.sql", "02.sql"}));
    ASSERT_EQ(x.events.size(), 1u);
    EXPECT_EQ(x.events[0], ApplyEvent(apply_event::ResumingScript{"01.sql", 3}));
    EXPECT_EQ(x.db.run("select id from public.t order by id; select id from public.missing"), "1\n2\n1\n");
    EXPECT_EQ(x.journal(), "");
    EXPECT_EQ(x.applied(), "01.sql|" + checksum + "\n02.sql|" + change_script_checksum("execute_sql:select 1;\n") +
                               "\n");

    // Recorded scripts never run again, edited or not; the edits are named.
    x.events.clear();
    EXPECT_EQ(x.apply({{"01.sql", "execute_sql:select broken\n"}, {"02.sql", "nonsense"}}),
              std::vector<std::string>{});
    ASSERT_EQ(x.events.size(), 1u);
    EXPECT_EQ(std::get<apply_event::AppliedScriptsEdited>(x.events[0]).scripts.size(), 2u);
}

TEST(ApplyChangeScripts, JournalEdgeCases) {
    ExecDb x;
    const std::string two = "execute_sql:insert into public.a values (1);\nexecute_sql:insert into public.b values (1);\n";
    const std::string sum = change_script_checksum(two);
    // The last command committed but the recording did not: nothing runs again.
    x.db.run("create table public.a (id int primary key); create table public.b (id int primary key);"
             "insert into public.a values (1); insert into public.b values (1);"
             "insert into kelm.change_script_progress (name, line, checksum) values ('done.sql', 2, '" + sum + "'),"
             "('zero.sql', 0, '" + sum + "'), ('neg.sql', -1, '" + change_script_checksum("") + "')");
    EXPECT_EQ(x.apply({{"done.sql", two}}), std::vector<std::string>{"done.sql"});
    EXPECT_EQ(x.events, (std::vector<ApplyEvent>{apply_event::ResumingScript{"done.sql", 2}}));

    // Line 0 sends nothing and skips nothing (so the first command fails here).
    x.events.clear();
    EXPECT_EQ(error_chain([&] { x.apply({{"zero.sql", two}}); }).front(), "applying change script 'zero.sql'");
    EXPECT_TRUE(x.events.empty());
    // An empty script is recorded with the checksum of the empty text.
    EXPECT_EQ(x.apply({{"neg.sql", ""}}), std::vector<std::string>{"neg.sql"});
    EXPECT_TRUE(x.events.empty());

    // A bad line runs nothing of its script; the error names script and line.
    EXPECT_EQ(error_chain([&] { x.apply({{"p.sql", "execute_sql:insert into public.a values (5);\nnot_a_macro:x\n"}}); }),
              (std::vector<std::string>{"parsing change script 'p.sql'", "line 2: unknown macro command 'not_a_macro'"}));
    // A producer's error gets the script's name and line.
    EXPECT_EQ(error_chain([&] { x.apply({{"q.sql", "table_create:public.nope\n"}}); }),
              (std::vector<std::string>{"in change script 'q.sql'", "line 1",
                                        "no repository file for table \"public\".\"nope\""}));
    // A statement needs no ";" of its own: the journal row is a statement
    // apart, which no text of the command reaches, a comment included.
    EXPECT_EQ(x.apply({{"r.sql", "execute_sql:insert into public.a values (6)\nexecute_sql:insert into public.a "
                                 "values (7) -- the last\n"}}),
              std::vector<std::string>{"r.sql"});
    EXPECT_EQ(x.db.run("select id from public.a order by id"), "1\n6\n7\n");
    EXPECT_EQ(x.db.run("select name from kelm.applied_changes order by name"), "done.sql\nneg.sql\nr.sql\n");
}

// Names are journaled, recorded and looked up exactly as they are: white
// space at either end and tabs or line breaks inside are part of the name.
TEST(ApplyChangeScripts, NamesAreMatchedExactly) {
    ExecDb x;
    x.db.run("create table public.log (name text, n int)");
    auto insert = [](const std::string& tag, int n) {
        return fmt::format("execute_sql:insert into public.log values ('{}', {});\n", tag, n);
    };
    // A recorded " y.sql" is not "y.sql", and a name with a trailing blank is
    // its own script.
    x.db.run("insert into kelm.applied_changes (name, checksum) values (' y.sql', 'cbf29ce484222325')");
    const std::vector<ChangeScriptFile> first{{"020.sql ", insert("trailing", 1)}, {"y.sql", insert("y", 1)}};
    EXPECT_EQ(x.apply(first), (std::vector<std::string>{"020.sql ", "y.sql"}));
    EXPECT_EQ(x.db.run("select name || '|' || n from public.log order by 1"), "trailing|1\ny|1\n");
    EXPECT_EQ(x.db.run("select '[' || name || ']' from kelm.applied_changes order by name"), "[ y.sql]\n[020.sql ]\n[y.sql]\n");
    EXPECT_TRUE(x.apply(first).empty());

    // A name holding a tab and a line break resumes where it stopped instead
    // of starting over.
    const std::string odd = "a\tb\nc.sql";
    const std::string script = insert("odd", 1) + "execute_sql:insert into public.missing values (1);\n" + insert("odd", 3);
    EXPECT_EQ(error_chain([&] { x.apply({{odd, script}}); }).front(), "applying change script '" + odd + "'");
    x.db.run("create table public.missing (id int)");
    EXPECT_EQ(x.apply({{odd, script}}), std::vector<std::string>{odd});
    EXPECT_EQ(x.events, (std::vector<ApplyEvent>{apply_event::ResumingScript{odd, 1}}));
    EXPECT_EQ(x.db.run("select name || n from public.log where name = 'odd' order by n"), "odd1\nodd3\n");
    EXPECT_EQ(x.journal(), "");
}

// In a database whose encoding cannot hold a pending script's name, nothing
// runs, not even the scripts before it.
TEST(ApplyChangeScripts, NameTheDatabaseCannotHoldRunsNothing) {
    ScratchDatabase admin("xadm");
    const std::string name = admin.name() + "_latin1";
    admin.run("create database " + name + " encoding 'LATIN1' template template0 lc_collate 'C' lc_ctype 'C'");
    {
        DatabaseClient client = connect_superuser(name);
        // The bookkeeping comments hold a dash that LATIN1 lacks.
        std::string ddl = bookkeeping_ddl();
        for (std::size_t at; (at = ddl.find("\u2014")) != std::string::npos;) ddl.replace(at, 3, "-");
        execute_in_transaction(client, ddl);
        execute_in_transaction(client, "create table public.t (id int)");
        ObjectSet objects;
        const RepositoryIndex index = build_repository_index(objects);
        ApplyEventSink sink = [](ApplyEvent) {};
        const std::vector<ChangeScriptFile> scripts{{"1.sql", "execute_sql:insert into public.t values (1);\n"},
                                                    {"2-\u20ac.sql", "execute_sql:insert into public.t values (2);\n"}};
        const auto chain = error_chain([&] { apply_change_scripts(scripts, index, "seeds", client, sink); });
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), "checking that the change-script names can be recorded");
        EXPECT_EQ(query_strings(client, "select count(*)::text from public.t"), std::vector<std::string>{"0"});
        EXPECT_EQ(query_strings(client, "select count(*)::text from kelm.applied_changes"), std::vector<std::string>{"0"});
        // Names it can hold are recorded as they are.
        EXPECT_EQ(apply_change_scripts({{" caf\u00e9.sql", ""}}, index, "seeds", client, sink),
                  std::vector<std::string>{" caf\u00e9.sql"});
        EXPECT_EQ(applied_change_names(client), std::unordered_set<std::string>{" caf\u00e9.sql"});
    }
    admin.run("drop database " + name);
}

// An applied script edited since is reported once per call, with both
// checksums, and not run; an unchanged one is not mentioned.
TEST(ApplyChangeScripts, WarnsAboutAppliedScriptsEditedSince) {
    ExecDb x;
    x.db.run("create table public.t (id int)");
    const std::vector<ChangeScriptFile> scripts{{"1.sql", "execute_sql:insert into public.t values (1);\n"},
                                                {"2.sql", "execute_sql:insert into public.t values (2);\n"},
                                                {"3.sql", ""}};
    EXPECT_EQ(x.apply(scripts).size(), 3u);
    EXPECT_TRUE(x.events.empty());

    const std::vector<ChangeScriptFile> edited{{"1.sql", scripts[0].text},
                                               {"2.sql", "execute_sql:insert into public.t values (20);\n"},
                                               {"3.sql", "execute_sql:insert into public.t values (30);\n"},
                                               {"4.sql", ""}};
    EXPECT_EQ(x.apply(edited), std::vector<std::string>{"4.sql"});
    EXPECT_EQ(x.events, (std::vector<ApplyEvent>{apply_event::AppliedScriptsEdited{{
                            {"2.sql", change_script_checksum(scripts[1].text), change_script_checksum(edited[1].text)},
                            {"3.sql", change_script_checksum(""), change_script_checksum(edited[2].text)},
                        }}}));
    EXPECT_EQ(x.db.run("select id from public.t order by id"), "1\n2\n");
}

// A seed command whose lookup matches nothing fails before its transaction;
// the command before it stays committed and journaled.
TEST(ApplyChangeScripts, SeedLookupThatMatchesNothing) {
    ExecDb x;
    const char* const parent = "create table public.p (id int primary key, code text unique);\n";
    const char* const child = "create table public.c (id int primary key, p int references public.p (id));\n";
    x.objects = {{object_key("public", ObjectKind::Table, "c"), child},
                 {object_key("public", ObjectKind::Table, "p"), parent}};
    x.index = build_repository_index(x.objects);
    x.db.run(std::string(parent) + child);
    x.dir.write("seeds/public/c.csv", "id,p(code)\n1,a\n2,zz\n");
    const std::string script = "execute_sql:insert into public.p values (1, 'a');\nseed:public.c\n";
    EXPECT_EQ(error_chain([&] { x.apply({{"s.sql", script}}); }),
              (std::vector<std::string>{"in change script 's.sql'",
                                        "checking the lookups of " + (x.dir.path() / "seeds/public/c.csv").string(),
                                        "line 3: no row of public.p has code = 'zz' (column p(code))"}));
    EXPECT_EQ(x.db.run("select count(*) from public.c"), "0\n");
    EXPECT_EQ(x.journal(), "s.sql|1|" + change_script_checksum(script) + "\n");
}

TEST(AdoptChangeScripts, RecordsWithoutRunning) {
    ExecDb x;
    EXPECT_TRUE(adopt_change_scripts({}, x.client).empty());
    const std::vector<ChangeScriptFile> scripts{{"1.sql", "table_create:public.x\n"},
                                                {"2.sql", "garbage that does not parse"}};
    EXPECT_EQ(adopt_change_scripts(scripts, x.client), (std::vector<std::string>{"1.sql", "2.sql"}));
    EXPECT_EQ(x.applied(), "1.sql|" + change_script_checksum(scripts[0].text) + "\n2.sql|" +
                               change_script_checksum(scripts[1].text) + "\n");
    EXPECT_TRUE(adopt_change_scripts(scripts, x.client).empty());
    EXPECT_TRUE(x.apply(scripts).empty());
    EXPECT_EQ(x.db.run("select count(*) from pg_tables where tablename = 'x'"), "0\n");
}

}  // namespace
}  // namespace kelm
