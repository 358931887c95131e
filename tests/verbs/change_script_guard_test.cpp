// Change scripts through `kelm apply` and `kelm plan`. Commands against
// hostile text, on a database that reads backslashes in '...' literals as
// escapes (standard_conforming_strings off) and on one that reads them as
// the standard says: each command runs as exactly one statement with its
// journal row, or the script is refused before its first command runs. No
// table and no row is ever lost, and the journal and the applied set say
// what ran. A bad line anywhere runs nothing; a plan refused for what no
// script names is refused before the scripts run, and one refused after them
// says that they ran.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

struct Hostile {
    const char* name;
    const char* line;      // the script's second line, after one that marks it ran
    const char* refused;   // part of the refusal on both settings; nullptr when it runs
    const char* ran;       // with scs on: a query that prints "t" once it ran
    bool refused_when_escaping = false;  // refused up front where backslashes escape
};

const Hostile kHostile[] = {
    {"BackslashBeforeADoubledQuote", "execute_sql:update t set note = 'a\\''; drop table victim; --'", nullptr,
     "select count(*) = 2 from t where note = 'a\\''; drop table victim; --'", true},
    {"BackslashInARetypeExpression", "column_retype:public.t:note:note || 'a\\''; drop table victim; --'", nullptr,
     "select count(*) = 2 from t where note like '%drop table victim%'", true},
    {"EscapeStringLiteral", "execute_sql:update t set note = E'e\\'; drop table victim; --'", nullptr,
     "select count(*) = 2 from t where note = E'e\\'; drop table victim; --'"},
    {"DollarQuotedLiteral", "execute_sql:update t set note = $q$it's; drop table victim$q$", nullptr,
     "select count(*) = 2 from t where note = 'it''s; drop table victim'"},
    {"NoSemicolon", "execute_sql:update t set note = 'plain'", nullptr,
     "select count(*) = 2 from t where note = 'plain'"},
    {"TrailingLineComment", "execute_sql:update t set note = 'commented' -- the journal's row is not here", nullptr,
     "select count(*) = 2 from t where note = 'commented'"},
    {"TwoStatements", "execute_sql:update t set note = 'x'; drop table victim", "execute_sql takes a single statement"},
    {"ExplainAnalyzeCreateTableAs", "execute_sql:explain analyze create table victim2 as select 1",
     "execute_sql refuses DDL ('create table as')"},
    {"ExplainAnalyzeSelectInto", "execute_sql:EXPLAIN (ANALYZE) SELECT 1 INTO victim2",
     "execute_sql refuses DDL ('select into')"},
    {"ExecuteAPreparedStatement", "execute_sql:execute p", "execute_sql refuses 'execute'"},
    {"SessionSetting", "execute_sql:set search_path = nowhere", "execute_sql refuses 'set'"},
    {"SessionSettingByFunction", "execute_sql:select set_config('search_path', 'nowhere', false)",
     "execute_sql refuses 'set_config'"},
    {"ProcedureCallEndingEarly", "call:public.p(1); drop table victim", "call arguments must complete"},
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileCommand : public ::testing::TestWithParam<std::tuple<Hostile, bool>> {};

TEST_P(HostileCommand, RunsAsOneStatementOrNothingRuns) {
    const auto& [row, escaping] = GetParam();
    ScratchDatabase db("guard");
    db.run("create table marks (n int);\n"
           "create table t (id int primary key, note text);\ninsert into t values (1, 'a'), (2, 'b');\n"
           "create table victim (id int);\ninsert into victim values (1);\n"
           "create procedure p(n int) language sql as 'select 1';");
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    export_repository(db.name(), tree);
    db.run("alter database \"" + db.name() + "\" set standard_conforming_strings = " + (escaping ? "off" : "on"));
    dir.write("changes/001.sql", std::string("execute_sql:insert into marks values (1)\n") + row.line + "\n");

    auto applied = run_kelm("apply", tree, db.name());
    const bool refused = row.refused || (escaping && row.refused_when_escaping);
    const auto journal = db.run("select count(*) from kelm.change_script_progress");
    if (refused) {
        EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
        const std::string why = row.refused ? row.refused : "standard_conforming_strings is off";
        EXPECT_NE(applied.err.find(why), std::string::npos) << applied.err;
        EXPECT_NE(applied.err.find("line 2"), std::string::npos) << applied.err;
        EXPECT_EQ(db.run("select count(*) from marks"), "0\n") << "the line before the refused one ran";
        EXPECT_EQ(db.run("select count(*) from kelm.applied_changes"), "0\n");
    } else {
        EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
        EXPECT_EQ(db.run("select count(*) from marks"), "1\n");
        EXPECT_EQ(db.run("select string_agg(name, ',') from kelm.applied_changes"), "001.sql\n");
        if (!escaping) EXPECT_EQ(db.run(row.ran), "t\n");
    }
    EXPECT_EQ(journal, "0\n");
    EXPECT_EQ(db.run("select count(*) from victim"), "1\n");
    EXPECT_EQ(db.run("select count(*) from t"), "2\n");
    EXPECT_EQ(db.run("select count(*) from pg_tables where tablename = 'victim2'"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, HostileCommand,
                         ::testing::Combine(::testing::ValuesIn(kHostile), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Hostile, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_BackslashesEscape" : "_StandardStrings");
                         });

// A database with a few rows and its repository in the exporter's form.
struct Scripted {
    ScratchDatabase db{"scripted"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";

    explicit Scripted(const std::string& extra = "") {
        db.run("create table marks (n int);\n"
               "create table t (id int primary key, note text);\ninsert into t values (1, 'a'), (2, 'b');\n"
               "create index t_note_idx on t (note);\n" + extra);
        export_repository(db.name(), tree);
    }
    void script(const std::string& name, const std::string& text) const { dir.write("changes/" + name, text); }
    std::string marks() const { return db.run("select count(*) from marks"); }
    // `from` in the exported file `path` (below the schema tree) becomes `to`.
    void edit(const std::string& path, const std::string& from, const std::string& to) const {
        std::string text = read_file(tree / path);
        text.replace(text.find(from), from.size(), to);
        dir.write("schema/" + path, text);
    }
    // A line that commits on its own and is judged like the others (an
    // execute_sql line would end the judging): whether it ran tells whether
    // a refusal came before any line.
    static constexpr const char* kJudgedLine = "column_set_not_null:public.marks:n\n";
    bool judged_line_ran() const {
        return db.run("select is_nullable from information_schema.columns where table_name = 'marks'") == "NO\n";
    }
};

TEST(ChangeScripts, ABadThirdLineRunsNothingOfAnyScript) {
    Scripted s;
    s.script("001.sql", "execute_sql:insert into marks values (1)\n");
    s.script("002.sql", "execute_sql:insert into marks values (2)\n\nexecute_sql:insert into marks values (3)\n"
                        "align_index:public.t_note_idx\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("in change script '002.sql': line 4: align of a index is not yet executable"),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(s.marks(), "0\n");
    EXPECT_EQ(s.db.run("select count(*) from kelm.applied_changes"), "0\n");
}

// A line whose table will not exist when it runs (misspelt, dropped by an
// earlier line, or made only by the plan, which runs after the scripts)
// runs nothing of any script; one that fails at run time all the same is
// named by its line.
TEST(ChangeScripts, ALineWhoseTableWillNotExistRunsNothing) {
    const std::pair<const char*, const char*> refused[] = {
        {"column_drop:public.t:note\ncolumn_drop:public.tt:note\n", "line 2: table \"public\".\"tt\" does not exist"},
        {"table_rename:public.t:u\ncolumn_drop:public.t:note\n", "line 2: table \"public\".\"t\" does not exist"},
        {"column_drop:public.t:note\ncolumn_add:public.fresh:note:nullable\n", "(a table the repository adds"},
    };
    for (const auto& [text, message] : refused) {
        Scripted s;
        s.dir.write("schema/public/tables/fresh.sql", "create table \"public\".\"fresh\" (\n\t\"note\"\ttext\n);\n");
        s.script("001.sql", text);
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find("in change script '001.sql'"), std::string::npos) << applied.err;
        EXPECT_NE(applied.err.find(message), std::string::npos) << applied.err;
        EXPECT_EQ(s.db.run("select count(*) from t where note is not null"), "2\n") << text;
    }
    // A table made by an earlier line, or by SQL whose effect cannot be told,
    // is not refused; a missing column still fails when its line runs.
    Scripted s;
    s.script("001.sql", "execute_sql:insert into marks values (1)\ncolumn_drop:public.t:nosuch\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("applying change script '001.sql': line 2: "), std::string::npos) << applied.err;
    EXPECT_EQ(s.marks(), "1\n");
}

// A column that something else uses (a view, a trigger's column list, a
// foreign key of another table) cannot be dropped by the macro, which uses
// no CASCADE: refused before any line runs, unless an earlier line drops the
// table that uses it.
TEST(ChangeScripts, AColumnDropThatWouldFailOnItsUsersRunsNothing) {
    const char* const users =
        "create view v as select note from t;\n"
        "create table o (x int references t (id));\n";
    {
        Scripted s(users);
        s.script("001.sql", "column_drop:public.o:x\n");
        s.script("002.sql", "column_drop:public.t:note\n");
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find("in change script '002.sql': line 1: column \"note\" of table \"public\".\"t\" "
                                   "cannot be dropped while view v uses it"),
                  std::string::npos)
            << applied.err;
        EXPECT_EQ(s.db.run("select count(*) from information_schema.columns where table_name = 'o'"), "1\n");
    }
    {
        Scripted s(users);
        fs::remove(s.tree / "public/tables/o.sql");
        fs::remove_all(s.tree / "public/foreign_keys");
        s.edit("public/tables/t.sql", "\"id\" integer not null,\n\t", "");
        s.edit("public/tables/t.sql", ",\n\tconstraint \"t_pkey\" primary key (\"id\")", "");
        s.script("001.sql", "table_drop:public.o\ncolumn_drop:public.t:id\n");
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.err.find("cannot be dropped while"), std::string::npos) << applied.err;
        EXPECT_EQ(s.db.run("select count(*) from pg_tables where tablename = 'o'"), "0\n");
    }
    {
        Scripted s("create table pt (k text, v int) partition by list (k);");
        s.script("001.sql", "column_drop:public.pt:k\n");
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find("line 1: column \"k\" of table \"public\".\"pt\" cannot be dropped while the "
                                   "partition key of table pt uses it"),
                  std::string::npos)
            << applied.err;
    }
}

// A table that a kept table's foreign key or a view uses cannot be dropped
// without CASCADE, which table_drop does not use; a constraint_drop of the
// key on an earlier line lets it go.
TEST(ChangeScripts, ATableDropThatItsUsersWouldStopRunsNothing) {
    {
        Scripted s("create table o (x int references t (id));\ncreate view v as select id from t;");
        s.script("001.sql", std::string(Scripted::kJudgedLine) + "table_drop:public.t\n");
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find("in change script '001.sql': line 2: table \"public\".\"t\" cannot be dropped "
                                   "while constraint o_x_fkey on table o, view v use it"),
                  std::string::npos)
            << applied.err;
        EXPECT_FALSE(s.judged_line_ran());
    }
    {
        Scripted s("create table o (x int references t (id));");
        fs::remove(s.tree / "public/tables/t.sql");
        fs::remove(s.tree / "public/indexes/t_note_idx.sql");
        fs::remove_all(s.tree / "public/foreign_keys");
        s.script("001.sql", "constraint_drop:public.o:o_x_fkey\ntable_drop:public.t\n");
        auto applied = run_kelm("apply", s.tree, s.db.name());
        EXPECT_EQ(applied.exit_code, 0) << applied.err;
        EXPECT_EQ(s.db.run("select count(*) from pg_tables where tablename = 't'"), "0\n");
    }
}

// enum_remove_values replaces the type, carrying over its table columns and
// the views, defaults, checks and indexes over them; anything else that
// uses the type or such a column would stop it after earlier lines
// committed, so it is refused before any line runs.
struct UsersCase {
    const char* name;
    const char* users;
    const char* refused;  // nullptr: the line runs
};

void PrintTo(const UsersCase& c, std::ostream* os) { *os << c.name; }

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

class AnEnumRemovalWithUsers : public ::testing::TestWithParam<UsersCase> {};

const UsersCase kEnumUsers[] = {
    {"AFunctionsSignature", "create function f(x mood) returns int language sql as 'select 1';",
     "while function f(mood) uses it"},
    {"AnArrayColumnAndADomain", "create domain dm as mood;\ncreate table arr (x mood[]);",
     "while column x of table arr, type dm use it"},
    {"AMaterializedView", "create materialized view mv as select m from e;",
     "while column m of materialized view mv, materialized view mv use it"},
    {"APartitionKey", "create table pe (m mood) partition by list (m);",
     "while the partition key of table pe uses it"},
    {"AViewADefaultACheckAndAnIndexAreCarriedOver",
     "create view v as select m from e where m <> 'b';\n"
     "alter table e alter column m set default 'a', add constraint e_check check (m <> 'b');\n"
     "create index e_idx on e (m) where m <> 'b';",
     nullptr},
};

TEST_P(AnEnumRemovalWithUsers, RunsNothingUnlessItCarriesThemOver) {
    const UsersCase& c = GetParam();
    Scripted s(std::string("create type mood as enum ('a', 'b', 'c');\ncreate table e (m mood);\n"
                           "insert into e values ('c');\n") +
               c.users);
    s.edit("public/types/mood.sql", "'b',\n\t'c'", "'b'");
    s.script("001.sql", Scripted::kJudgedLine);
    s.script("002.sql", "enum_remove_values:public.mood:c=a\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    if (c.refused) {
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find(std::string("in change script '002.sql': line 1: enum_remove_values cannot "
                                               "replace type \"public\".\"mood\" ") + c.refused),
                  std::string::npos)
            << applied.err;
        EXPECT_FALSE(s.judged_line_ran());
    } else {
        EXPECT_EQ(applied.exit_code, 0) << applied.err;
        EXPECT_EQ(s.db.run("select string_agg(m::text, ',') from e"), "a\n");
    }
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, AnEnumRemovalWithUsers, ::testing::ValuesIn(kEnumUsers),
                         row_name<UsersCase>);

// The server retypes a column under its indexes, checks and foreign keys, but
// not under a view, rule, trigger, policy, SQL-standard body or generated
// column: such a retype is refused before any line runs, and one with only
// the first kind of users runs.
class AColumnRetypeWithUsers : public ::testing::TestWithParam<UsersCase> {};

const UsersCase kRetypeUsers[] = {
    {"AView", "create view v as select note from t;", "cannot be retyped while view v uses it"},
    {"ATriggersCondition",
     "create function tf() returns trigger language plpgsql as $$begin return new; end$$;\n"
     "create trigger tr before update on t for each row when (new.note is null) execute function tf();",
     "cannot be retyped while trigger tr on table t uses it"},
    {"AStandardBody", "create function f() returns bigint language sql begin atomic select count(note) from t; end;",
     "cannot be retyped while function f() uses it"},
    {"ACheckIsRetypedWithIt", "alter table t add constraint t_note_check check (note <> '');", nullptr},
};

TEST_P(AColumnRetypeWithUsers, RunsNothingUnlessTheServerRetypesThemWithIt) {
    const UsersCase& c = GetParam();
    Scripted s(c.users);
    s.edit("public/tables/t.sql", "\"note\" \"text\"", "\"note\" character varying(20)");
    s.script("001.sql", Scripted::kJudgedLine);
    s.script("002.sql", "column_retype:public.t:note:note::varchar(20)\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    if (c.refused) {
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find(std::string("in change script '002.sql': line 1: column \"note\" of table "
                                               "\"public\".\"t\" ") + c.refused),
                  std::string::npos)
            << applied.err;
        EXPECT_FALSE(s.judged_line_ran());
    } else {
        EXPECT_EQ(applied.exit_code, 0) << applied.err;
        EXPECT_EQ(s.db.run("select data_type from information_schema.columns where table_name = 't' and "
                           "column_name = 'note'"),
                  "character varying\n");
    }
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, AColumnRetypeWithUsers, ::testing::ValuesIn(kRetypeUsers),
                         row_name<UsersCase>);

// A drop of what the repository still declares is undone by the plan after
// the scripts, empty: the rows would be gone and the run verified. Refused
// before any line runs, unless a later line makes it again (an empty one
// meant) or the file no longer declares it.
struct LinesCase {
    const char* name;
    const char* lines;
    const char* refused;  // nullptr: the script and the plan run
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class ADropOfWhatTheRepositoryStillDeclares : public ::testing::TestWithParam<LinesCase> {};

const LinesCase kDrops[] = {
    {"Column", "column_drop:public.t:note\n",
     "line 2: column \"note\" of table \"public\".\"t\" is dropped here, but the repository still declares "
     "it: the plan after the change scripts would add it again, empty"},
    {"Table", "table_drop:public.t\n",
     "line 2: table \"public\".\"t\" is dropped here, but the repository still declares it: the plan after "
     "the change scripts would create it again, empty"},
    {"ColumnMadeAgainByALaterLine", "column_drop:public.t:note\ncolumn_add:public.t:note:nullable\n", nullptr},
    {"TableMadeAgainByALaterLine", "table_drop:public.t\ntable_create:public.t\n", nullptr},
};

TEST_P(ADropOfWhatTheRepositoryStillDeclares, RunsNothingUnlessALaterLineMakesItAgain) {
    const LinesCase& c = GetParam();
    Scripted s;
    s.script("001.sql", std::string(Scripted::kJudgedLine) + c.lines);
    auto applied = run_kelm("apply", s.tree, s.db.name());
    if (c.refused) {
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find(std::string("in change script '001.sql': ") + c.refused), std::string::npos)
            << applied.err;
        EXPECT_FALSE(s.judged_line_ran());
        EXPECT_EQ(s.db.run("select count(*) from t where note is not null"), "2\n");
    } else {
        EXPECT_EQ(applied.exit_code, 0) << applied.err;
        auto again = run_kelm("apply", s.tree, s.db.name());
        EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
    }
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, ADropOfWhatTheRepositoryStillDeclares, ::testing::ValuesIn(kDrops),
                         row_name<LinesCase>);

// A sequence the dropped column owns goes with it, and the plan would make
// it again, starting over, while the repository declares it.
TEST(ChangeScripts, ADropTakingASequenceTheRepositoryStillDeclaresRunsNothing) {
    Scripted s("create sequence s;\nalter table t add column c bigint default nextval('s');\n"
               "alter sequence s owned by t.c;\nselect nextval('s') from generate_series(1, 3);\n");
    s.dir.write("schema/public/tables/t.sql", "create table public.t (id int primary key, note text);\n");
    s.script("001.sql", std::string(Scripted::kJudgedLine) + "column_drop:public.t:c\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("in change script '001.sql': line 2: column_drop of column \"c\" of table "
                               "\"public\".\"t\" drops sequence \"public\".\"s\" with the column, which owns it, but "
                               "the repository still declares the sequence"),
              std::string::npos)
        << applied.err;
    EXPECT_FALSE(s.judged_line_ran());
    EXPECT_EQ(s.db.run("select last_value from s"), "5\n");
}

// The file no longer declares the column: dropped, and nothing adds it.
TEST(ChangeScripts, ADropOfWhatTheFilesNoLongerDeclareRuns) {
    Scripted s;
    s.edit("public/tables/t.sql", ",\n\t\"note\" \"text\"", "");
    fs::remove(s.tree / "public/indexes/t_note_idx.sql");
    s.script("001.sql", "column_drop:public.t:note\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(s.db.run("select count(*) from information_schema.columns where table_name = 't'"), "1\n");
}

// Lines that could only run as their release wrote them: table_create and
// column_add make what the files declare now (several releases' scripts
// met in one apply), and enum_remove_values makes the type from its file.
// Refused before any line runs.
struct FilesCase {
    const char* name;
    const char* first;  // the first script's line after the judged one
    const char* later;  // the second script
    const char* refused;
};
const FilesCase kNoLongerMatching[] = {
    {"RetypeOfAColumnAddedInItsFinalType", "column_add:public.t:q:nullable\n",
     "column_retype:public.t:q:(q * 100)::integer\n",
     "in change script '002.sql': line 1: column_retype converts column \"q\" of table \"public\".\"t\", but "
     "line 2 of change script '001.sql' adds the column as the repository declares it now"},
    {"ColumnAddToATableCreatedInItsFinalForm", "table_create:public.fresh\n",
     "column_add:public.fresh:extra:nullable\n",
     "in change script '002.sql': line 1: column_add adds column \"extra\" to table \"public\".\"fresh\", but "
     "line 2 of change script '001.sql' creates the table as the repository declares it now"},
    {"RetypeOfAColumnAnEarlierReleaseRetyped", "column_retype:public.t:note:note::integer\n",
     "column_retype:public.t:note:note <> 0\n",
     "in change script '002.sql': line 1: column_retype converts column \"note\" of table \"public\".\"t\", but "
     "line 2 of change script '001.sql' converts the column to its type as the repository declares it now"},
    {"EnumLabelStillDeclared", "", "enum_remove_values:public.mood:b=a\n",
     "in change script '002.sql': line 1: enum_remove_values removes 'b' from public.mood, whose file still "
     "declares it"},
    {"EnumLabelMappedToNothing", "", "enum_remove_values:public.mood:c=nope\n",
     "in change script '002.sql': line 1: enum_remove_values maps 'c' to 'nope', which public.mood's file does "
     "not declare"},
};

void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

class ALineTheFilesNoLongerMatch : public ::testing::TestWithParam<FilesCase> {};

TEST_P(ALineTheFilesNoLongerMatch, RunsNothing) {
    const FilesCase& c = GetParam();
    const bool of_the_enum = std::string_view(c.later).starts_with("enum");
    Scripted s(of_the_enum ? "create type mood as enum ('a', 'b', 'c');" : "");
    s.edit("public/tables/t.sql", "\"note\" \"text\"", "\"note\" \"text\",\n\t\"q\" integer");
    if (of_the_enum) s.edit("public/types/mood.sql", "'b',\n\t'c'", "'b'");
    s.dir.write("schema/public/tables/fresh.sql",
                "create table \"public\".\"fresh\" (\n\t\"id\"\tinteger,\n\t\"extra\"\ttext\n);\n");
    s.script("001.sql", std::string(Scripted::kJudgedLine) + c.first);
    s.script("002.sql", c.later);
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find(c.refused), std::string::npos) << applied.err;
    EXPECT_FALSE(s.judged_line_ran());
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, ALineTheFilesNoLongerMatch, ::testing::ValuesIn(kNoLongerMatching),
                         row_name<FilesCase>);

// A recorded script is known by its name: the same text under another name
// (renamed to sort elsewhere, an editor's backup copy) would run it again.
// Refused before any line runs, unless its text was made to differ.
const char* const kOnce = "execute_sql:insert into marks values (1)\n";
const char* const kTwice = "execute_sql:insert into marks values (2)\n";

struct TwinCase {
    const char* name;
    std::function<void(const Scripted&)> change;
    const char* refused;  // nullptr: the new script runs
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

const TwinCase kTwins[] = {
    {"Renamed",
     [](const Scripted& s) { fs::rename(s.dir.path() / "changes/001.sql", s.dir.path() / "changes/0001.sql"); },
     "change script '0001.sql' has the same text as the applied script '001.sql'"},
    {"BackupCopy", [](const Scripted& s) { s.script("001.sql~", kOnce); },
     "change script '001.sql~' has the same text as the applied script '001.sql'"},
    {"TwoPendingAlike", [](const Scripted& s) { s.script("002.sql", kTwice); s.script("003.sql", kTwice); },
     "change scripts '002.sql' and '003.sql' have the same text"},
    {"MadeToDiffer", [](const Scripted& s) { s.script("002.sql", std::string(kOnce) + "\n"); }, nullptr},
};

class AScriptWithTheTextOfAnother : public ::testing::TestWithParam<TwinCase> {};

TEST_P(AScriptWithTheTextOfAnother, RunsNothingUnlessMadeToDiffer) {
    const TwinCase& c = GetParam();
    Scripted s;
    s.script("001.sql", kOnce);
    auto first = run_kelm("apply", s.tree, s.db.name());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    c.change(s);
    auto applied = run_kelm("apply", s.tree, s.db.name());
    if (c.refused) {
        EXPECT_EQ(applied.exit_code, 1) << applied.out;
        EXPECT_NE(applied.err.find(c.refused), std::string::npos) << applied.err;
        EXPECT_EQ(s.marks(), "1\n");
    } else {
        EXPECT_EQ(applied.exit_code, 0) << applied.err;
        EXPECT_EQ(s.marks(), "2\n");
    }
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, AScriptWithTheTextOfAnother, ::testing::ValuesIn(kTwins),
                         row_name<TwinCase>);

// A line naming what will not be there when it runs (a misspelt column,
// constraint or index, a partition its partitioned table's drop took, a
// type or sequence only the plan makes, which runs after the scripts), or
// that the server or the rows would reject, runs nothing of any script.
struct AbsentCase {
    const char* name;
    const char* extra;          // made before the export
    const char* after_export;   // then run on the database alone
    std::vector<std::pair<std::string, std::string>> files;  // written into the tree; removed when empty
    const char* lines;          // after the judged line
    const char* refused;
};
const AbsentCase kAbsent[] = {
    {"MisspeltColumn", "", "", {}, "column_rename:public.t.nte:body\n",
     "line 2: column \"nte\" of table \"public\".\"t\" does not exist when this line runs"},
    {"ColumnRenamedBefore", "", "", {}, "column_rename:public.t.note:body\ncolumn_set_not_null:public.t:note\n",
     "line 3: column \"note\" of table \"public\".\"t\" does not exist when this line runs"},
    {"ColumnAlreadyThere", "", "", {}, "column_add:public.t:note:nullable\n",
     "line 2: column \"note\" of table \"public\".\"t\" already exists"},
    {"MisspeltConstraint", "", "", {}, "constraint_drop:public.t:t_pkey\nconstraint_drop:public.t:t_pkey\n",
     "line 3: constraint \"t_pkey\" of table \"public\".\"t\" does not exist when this line runs"},
    {"MisspeltIndex", "", "", {}, "index_drop:public.t_nte_idx\n",
     "line 2: index \"public\".\"t_nte_idx\" does not exist when this line runs"},
    {"PartitionDroppedWithItsTable",
     "create table pp (k int) partition by list (k);\ncreate table pp1 partition of pp for values in (1);", "",
     {{"schema/public/tables/pp.sql", ""}, {"schema/public/tables/pp1.sql", ""}},
     "table_drop:public.pp\ntable_drop:public.pp1\n",
     "line 3: table \"public\".\"pp1\" does not exist when this line runs: line 2 drops it with its partitioned "
     "table \"public\".\"pp\""},
    {"NotValidKeyOnAPartitionedTable",
     "create table r (id int primary key);\ncreate table pp (k int, rid int references r) partition by list (k);",
     "alter table pp drop constraint pp_rid_fkey;", {}, "constraint_add_not_valid:public.pp:pp_rid_fkey\n",
     "line 2: the server cannot add a foreign key NOT VALID to the partitioned table \"public\".\"pp\""},
    {"TypeOnlyThePlanMakes", "", "",
     {{"schema/public/types/mood.sql", "create type public.mood as enum ('a', 'b');\n"},
      {"schema/public/tables/fresh.sql", "create table public.fresh (id int, m mood default 'a');\n"}},
     "table_create:public.fresh\n",
     "line 2: table_create needs type \"public\".\"mood\", which the database lacks: the repository adds it, "
     "but the plan that makes it runs after the change scripts"},
    {"ColumnAddedNotNullOverRows", "", "",
     {{"schema/public/tables/t.sql", "create table public.t (id int primary key, note text, n int not null);\n"}},
     "column_add:public.t:n\n",
     "line 2: column \"n\" is added NOT NULL without a default to table \"public\".\"t\", which holds rows"},
    {"NotNullOverNulls", "", "update t set note = null where id = 1;", {}, "column_set_not_null:public.t:note\n",
     "line 2: column \"note\" of table \"public\".\"t\" holds NULLs, which NOT NULL rejects"},
    {"IndexAlreadyThere", "", "", {}, "index_create:public.t_note_idx\n",
     "line 2: index \"public\".\"t_note_idx\" already exists when this line runs"},
    {"KeyAlreadyThere", "create table r (id int primary key);\nalter table t add column rid int references r;",
     "", {}, "constraint_add_not_valid:public.t:t_rid_fkey\n",
     "line 2: constraint \"t_rid_fkey\" of table \"public\".\"t\" already exists when this line runs"},
    {"KeyAddedWithItsColumn", "create table r (id int primary key);", "",
     {{"schema/public/tables/t.sql", "create table public.t (id int primary key, note text, rid int references r);\n"}},
     "column_add:public.t:rid:nullable\nconstraint_add_not_valid:public.t:t_rid_fkey\n",
     "line 3: constraint \"t_rid_fkey\" of table \"public\".\"t\" already exists when this line runs"},
    {"ExecuteSqlOnAMisspeltTable", "", "", {}, "execute_sql:update tt set note = 'x'\n",
     "line 2: relation \"tt\" does not exist when this line runs"},
    {"ExecuteSqlAfterItsTableWasRenamed", "", "", {},
     "table_rename:public.t:u\nexecute_sql:with moved as (select id from public.t) update u set note = 'x' "
     "where id in (select id from moved)\n",
     "line 3: relation \"public\".\"t\" does not exist when this line runs"},
    {"BackfillOfAColumnOnlyThePlanAdds", "", "",
     {{"schema/public/tables/t.sql", "create table public.t (id int primary key, note text, n int);\n"}},
     "execute_sql:update t set n = id * 2\n",
     "line 2: column \"n\" of table \"public\".\"t\" does not exist when this line runs: the repository adds it, "
     "but the plan that makes it runs after the change scripts; add it with column_add on a line before"},
    {"SequenceSetOfASequenceOnlyThePlanMakes", "", "",
     {{"schema/public/sequences/fresh_seq.sql", "create sequence public.fresh_seq;\n"}},
     "sequence_set:public.fresh_seq:100\n",
     "line 2: sequence \"public\".\"fresh_seq\" does not exist when this line runs"},
    {"SequenceOnlyThePlanMakes", "", "",
     {{"schema/public/sequences/fresh_seq.sql", "create sequence public.fresh_seq;\n"},
      {"schema/public/tables/t.sql",
       "create table public.t (id int primary key, note text, n bigint default nextval('fresh_seq'));\n"}},
     "column_add:public.t:n:nullable\n",
     "line 2: column_add needs sequence \"public\".\"fresh_seq\", which the database lacks"},
};

void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class ALineNamingWhatWillNotBeThere : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(ALineNamingWhatWillNotBeThere, RunsNothing) {
    const AbsentCase& c = GetParam();
    Scripted s(c.extra);
    if (*c.after_export) s.db.run(c.after_export);
    for (const auto& [path, text] : c.files) {
        if (text.empty()) {
            fs::remove(s.dir.path() / path);
        } else {
            s.dir.write(path, text);
        }
    }
    s.script("001.sql", std::string(Scripted::kJudgedLine) + c.lines);
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find(std::string("in change script '001.sql': ") + c.refused), std::string::npos)
        << applied.err;
    EXPECT_FALSE(s.judged_line_ran());
}

INSTANTIATE_TEST_SUITE_P(ChangeScripts, ALineNamingWhatWillNotBeThere, ::testing::ValuesIn(kAbsent),
                         row_name<AbsentCase>);

// The server changes an inherited column with its parent's: a retype of the
// parent covers the children's, and a line for a child's inherited column,
// which the server rejects, is refused before any line runs.
TEST(ChangeScripts, AParentsRetypeCoversItsChildrenAndAChildsLineRunsNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"column_retype:public.par:a:a::bigint\n", nullptr},
        {"column_retype:public.par:a:a::bigint\ncolumn_retype:public.chi:a:a::bigint\n",
         "in change script '001.sql': line 3: column \"a\" of table \"public\".\"chi\" is inherited from its parent, "
         "which the server changes it with"},
    };
    for (const auto& [lines, refused] : cases) {
        SCOPED_TRACE(lines);
        Scripted s("create table par (a int);\ncreate table chi (a int, b int) inherits (par);\n"
                   "insert into chi values (1, 2);");
        for (const char* table : {"public/tables/par.sql", "public/tables/chi.sql"}) {
            s.edit(table, "\"a\" integer", "\"a\" bigint");
        }
        s.script("001.sql", std::string(Scripted::kJudgedLine) + lines);
        auto applied = run_kelm("apply", s.tree, s.db.name());
        if (refused) {
            EXPECT_EQ(applied.exit_code, 1) << applied.out;
            EXPECT_NE(applied.err.find(refused), std::string::npos) << applied.err;
            EXPECT_FALSE(s.judged_line_ran());
        } else {
            EXPECT_EQ(applied.exit_code, 0) << applied.err;
            auto again = run_kelm("apply", s.tree, s.db.name());
            EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
        }
    }
}

TEST(ChangeScripts, APlanRefusedForWhatNoScriptNamesIsRefusedBeforeTheyRun) {
    Scripted s("create table keep (id int);\ninsert into keep values (1);");
    fs::remove(s.tree / "public/tables/keep.sql");
    s.script("001.sql", "execute_sql:insert into marks values (1)\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("before running the 1 pending change script(s)"), std::string::npos) << applied.err;
    EXPECT_NE(applied.err.find("drop table \"public\".\"keep\" \u2014 the table is dropped with its rows (table_drop"),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(s.marks(), "0\n");
}

// The plan refuses in stages (destructive changes, drops with dependents,
// what is not auto-planned). A refusal of an early stage that the scripts
// cover must not hide one of a later stage that they cannot mend: that one
// is refused before any script runs too.
TEST(ChangeScripts, ARefusalNoScriptNamesBehindOneTheyCoverIsRefusedBeforeTheyRun) {
    Scripted s("create domain positive as int check (value > 0);");
    const fs::path table = s.tree / "public/tables/t.sql";
    std::string text = read_file(table);
    text.replace(text.find(",\n\t\"note\" \"text\""), std::string(",\n\t\"note\" \"text\"").size(), "");
    s.dir.write("schema/public/tables/t.sql", text);
    fs::remove(s.tree / "public/indexes/t_note_idx.sql");
    const fs::path domain = s.tree / "public/domains/positive.sql";
    std::string positive = read_file(domain);
    positive.replace(positive.find("> 0"), std::string("> 0").size(), "> 1");
    s.dir.write("schema/public/domains/positive.sql", positive);
    s.script("001.sql", "execute_sql:insert into marks values (1)\ncolumn_drop:public.t:note\n");

    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("before running the 1 pending change script(s)"), std::string::npos) << applied.err;
    EXPECT_NE(applied.err.find("alter domain \"public\".\"positive\""), std::string::npos) << applied.err;
    EXPECT_EQ(s.marks(), "0\n");
    EXPECT_EQ(s.db.run("select count(*) from information_schema.columns where table_name = 't' and "
                       "column_name = 'note'"),
              "1\n");
    EXPECT_EQ(s.db.run("select count(*) from kelm.applied_changes"), "0\n");
}

TEST(ChangeScripts, APlanStillRefusedAfterTheScriptsSaysTheyRanAndWereRecorded) {
    Scripted s("create table keep (id int);\ninsert into keep values (1);");
    fs::remove(s.tree / "public/tables/keep.sql");
    // It names the table the plan refuses to drop, but does not drop it.
    s.script("001.sql", "execute_sql:insert into keep values (2)\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 1) << applied.out;
    EXPECT_NE(applied.err.find("error: the change script(s) 001.sql ran and are recorded; what the repository holds "
                               "beyond them cannot be planned yet: refusing to plan"),
              std::string::npos)
        << applied.err;
    EXPECT_EQ(s.db.run("select string_agg(name, ',') from kelm.applied_changes"), "001.sql\n");
    EXPECT_EQ(s.db.run("select count(*) from keep"), "2\n");
}

TEST(ChangeScripts, PlanSaysWhichScriptsRunFirstAndWhatARefusedTableLoses) {
    Scripted s;
    const fs::path table = s.tree / "public/tables/t.sql";
    std::string text = read_file(table);
    text.replace(text.find(",\n\t\"note\" \"text\""), std::string(",\n\t\"note\" \"text\"").size(), "");
    s.dir.write("schema/public/tables/t.sql", text);
    fs::remove(s.tree / "public/indexes/t_note_idx.sql");  // it goes with the column
    auto before = run_kelm("plan", s.tree, s.db.name());
    EXPECT_EQ(before.exit_code, 1) << before.out;
    EXPECT_NE(before.err.find("alter table \"public\".\"t\" \u2014 column \"note\" is dropped (column_drop; "
                              "column_rename if it is renamed)"),
              std::string::npos)
        << before.err;
    auto diff = run_kelm("diff", s.tree, s.db.name());
    EXPECT_NE(diff.out.find("alter   destructive  table \"public\".\"t\" \u2014 column \"note\" is dropped"),
              std::string::npos)
        << diff.out;

    // A script that names another table leaves the refusal standing.
    s.script("001.sql", "column_set_not_null:public.marks:n\n");
    auto other = run_kelm("plan", s.tree, s.db.name());
    EXPECT_EQ(other.exit_code, 1) << other.out;
    EXPECT_NE(other.err.find("error: 1 change script(s) not yet applied run first on apply: 001.sql (naming "
                             "public.marks); this is the plan against the database as it is now, before them: "),
              std::string::npos)
        << other.err;
    // One that names the table is what the refusal waits for, as apply does.
    s.script("001.sql", "column_drop:public.t:note\n");
    auto planned = run_kelm("plan", s.tree, s.db.name());
    EXPECT_EQ(planned.exit_code, 0) << planned.out << planned.err;
    EXPECT_EQ(planned.out, "The plan waits for the pending change scripts: apply runs them first, then plans.\n");
    EXPECT_NE(planned.err.find("note: 1 change script(s) not yet applied run first on apply: 001.sql (naming "
                               "public.t); against the database as it is now, before them, the plan is refused "
                               "only for what they name, so apply plans after they have run:\n"
                               "  alter table \"public\".\"t\" \u2014 column \"note\" is dropped"),
              std::string::npos)
        << planned.err;
    auto applied = run_kelm("apply", s.tree, s.db.name());
    EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
}

// What apply would refuse of the pending scripts before any line runs,
// plan refuses too: a pipeline's plan step does not pass them.
TEST(ChangeScripts, PlanRefusesWhatApplyWouldRefuseOfThePendingScripts) {
    const std::pair<const char*, const char*> cases[] = {
        {"bogus_macro:x\n", "parsing change script '001.sql': line 1: unknown macro command 'bogus_macro'"},
        {"column_drop:public.t:nosuch\n",
         "in change script '001.sql': line 1: column \"nosuch\" of table \"public\".\"t\" does not exist when this "
         "line runs"},
    };
    for (const auto& [text, refused] : cases) {
        SCOPED_TRACE(text);
        Scripted s;
        s.script("001.sql", text);
        auto planned = run_kelm("plan", s.tree, s.db.name());
        EXPECT_EQ(planned.exit_code, 1) << planned.out;
        EXPECT_NE(planned.err.find(refused), std::string::npos) << planned.err;
    }
}

// With a pending script that covers one refusal, plan names the refusal no
// script covers, as apply does.
TEST(ChangeScripts, PlanNamesTheRefusalThePendingScriptsLeave) {
    Scripted s("create type parts as (a int);\ncreate table u (note text);\n");
    s.edit("public/tables/u.sql", "\"note\" \"text\"", "\"memo\" \"text\"");
    s.edit("public/types/parts.sql", "\"a\" integer", "\"a\" integer,\n\t\"b\" integer");
    s.script("001.sql", "column_rename:public.u.note:memo\n");
    for (const char* verb : {"plan", "apply"}) {
        SCOPED_TRACE(verb);
        auto refused = run_kelm(verb, s.tree, s.db.name());
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        EXPECT_NE(refused.err.find("alter type \"public\".\"parts\" \u2014 composite type alterations are not yet "
                                   "generated"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.err.find("column \"note\" is dropped"), std::string::npos) << refused.err;
    }
}

TEST(ChangeScripts, ARetypeToASerialTypeTakesItsIntegerTypeAndTheSequenceFollows) {
    Scripted s;
    s.dir.write("schema/public/tables/t.sql", "CREATE TABLE t (id bigserial PRIMARY KEY, note text);\n");
    s.script("001.sql", "column_retype:public.t:id:id\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    // The plan after the script gives the column its sequence.
    EXPECT_EQ(s.db.run("select data_type || ' ' || column_default from information_schema.columns where table_name = "
                       "'t' and column_name = 'id'"),
              "bigint nextval('t_id_seq'::regclass)\n");
    EXPECT_EQ(s.db.run("select count(*) from t"), "2\n");
    auto again = run_kelm("apply", s.tree, s.db.name());
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
}

// Keys written as people write them, in the table's own file and named by
// the server (a column's REFERENCES, a table-level FOREIGN KEY without a
// name), added to columns with rows: NOT VALID, then validated.
TEST(ChangeScripts, KeysTheServerNamesAreAddedNotValidThenValidated) {
    Scripted s("create table r (a int, b int, primary key (a, b));\ninsert into r values (1, 1);\n"
               "create sequence one_seq;\n"
               "alter table t add column parent int, add column ra int, add column rb int;\n");
    s.db.run("update t set parent = 1, ra = 2, rb = 2");
    s.dir.write("schema/public/tables/t.sql",
                "CREATE TABLE t (\n  id int PRIMARY KEY,\n  note text,\n"
                "  parent int REFERENCES t ON DELETE SET NULL,\n  ra int, rb int,\n"
                "  FOREIGN KEY (ra, rb) REFERENCES r (a, b) MATCH FULL DEFERRABLE\n);\n");
    s.script("001.sql",
             "constraint_add_not_valid:public.t:t_parent_fkey\nconstraint_add_not_valid:public.t:t_ra_rb_fkey\n"
             "execute_sql:with one as (select last_value as v from public.one_seq) update t set ra = (select v from "
             "one), rb = 1\n"
             "constraint_validate:public.t:t_parent_fkey\nconstraint_validate:public.t:t_ra_rb_fkey\n");
    auto applied = run_kelm("apply", s.tree, s.db.name());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    EXPECT_EQ(s.db.run("select string_agg(conname || ':' || convalidated, ',' order by conname) from pg_constraint "
                       "where contype = 'f' and conrelid = 't'::regclass"),
              "t_parent_fkey:true,t_ra_rb_fkey:true\n");
    auto again = run_kelm("apply", s.tree, s.db.name());
    EXPECT_TRUE(again.out.starts_with("Verified (already converged).")) << again.out << again.err;
}

}  // namespace
}  // namespace kelm
