/*
 * Exercises reading a schema tree from disk into an ObjectSet. The root holds schema directories,
 * each with kind directories of one-object .sql files and a few per-schema .sql files. Entries
 * that cannot hold objects are skipped; entries that could hide objects or cannot be read raise
 * Errors, whose whole context chain is compared. The file also covers the helpers beneath this:
 * bytewise sorted directory listings, UTF-8 file names, trimming definition text while respecting
 * quoting, and rewriting statement starts to create or replace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "model/error.hpp"
#include "model/tree.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {
namespace fs = std::filesystem;
using testing::error_chain;
using testing::TempDir;

// The expected list follows key order: schema "a" before "public", then kind index, then name.
TEST(ReadSchemaTree, ReadsKindDirectoriesAndPerSchemaFilesIgnoringTheRest) {
    TempDir tree;
    const fs::path& root = tree.path();
    // Read.
    tree.write("public/tables/orders.sql", "create table orders (id int);  \r\n\n\n");
    // A dot inside the stem stays part of the name ("a.b"), and the text "x" gains a final
    // newline.
    tree.write("public/tables/a.b.sql", "x");
    // An empty file gives an object with empty text, with no newline added.
    tree.write("public/views/v.sql", "");
    // The byte order mark is dropped from the object's text.
    tree.write("public/views/w.sql", "\xEF\xBB\xBF" "create view w as select 1;\n");  // a byte order mark first
    tree.write("public/schema.sql", "create schema public;\n");
    // A file of blank lines becomes a single newline.
    tree.write("public/settings.sql", "\n\n");
    tree.write("public/role_memberships.sql", "grant a to b;\n");
    tree.write("public/default_privileges.sql", "alter default privileges;\n");
    // roles is a kind directory inside a schema directory, so this gives a Role key under schema
    // "public".
    tree.write("public/roles/app.sql", "create role app;\n");
    tree.write("a/functions/f.sql", "create function f() returns int as $$ select 1 $$ language sql;\n");
    // target.sql lies directly in the schema directory "elsewhere" but is no per-schema file name,
    // so it is skipped; it is read only through the link below.
    tree.write("elsewhere/target.sql", "create view linked as select 1;\n");
    fs::create_directories(root / "a/views");
    // A linked file is read through the link and named by the link's name ("linked"), not by its
    // target's.
    fs::create_symlink(root / "elsewhere/target.sql", root / "a/views/linked.sql");
    // Ignored: wrong extension, no extension, nested, wrong type.
    tree.write("README", "not a schema");
    // Files at the root are skipped without their names being checked; a schema directory's
    // entries are checked (see the error cases).
    tree.write(std::string("notes-\xff.txt"), "non-UTF-8 name at the root is never examined");
    // Per-schema file names match case exactly, so Schema.sql is skipped.
    tree.write("public/Schema.sql", "ignored\n");
    tree.write("public/notes.txt", "ignored\n");
    tree.write("public/tables/orders.SQL", "ignored\n");
    tree.write("public/tables/orders.sql.bak", "ignored\n");
    // ".sql" has an empty stem and is skipped.
    tree.write("public/tables/.sql", "ignored\n");
    // A non-UTF-8 extension only makes the file skipped, whereas a non-UTF-8 stem on a .sql file
    // is an error (case below).
    tree.write(std::string("public/tables/x.\xff"), "ignored: extension is not UTF-8\n");
    // Only files directly inside a kind directory are read; subdirectories are not descended.
    tree.write("public/tables/sub/nested.sql", "ignored\n");
    // A directory named like an object file is skipped inside a kind directory.
    fs::create_directories(root / "public/tables/dir.sql");
    // A regular file named like a kind directory is skipped; only a directory of that name counts.
    tree.write("b/tables", "a file named like a kind directory\n");
    // A link that leads nowhere cannot hold an object unless named like its file.
    fs::create_symlink(root / "missing", root / "public/tables/dangling.txt");

    const ObjectSet objects = read_schema_tree(root);

    struct Expected {
        ObjectKey key;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {object_key("a", ObjectKind::Function, "f"), "create function f() returns int as $$ select 1 $$ language sql;\n"},
        {object_key("a", ObjectKind::View, "linked"), "create view linked as select 1;\n"},
        {object_key("public", ObjectKind::Role, "app"), "create role app;\n"},
        {object_key("public", ObjectKind::RoleMemberships, ""), "grant a to b;\n"},
        {object_key("public", ObjectKind::Schema, ""), "create schema public;\n"},
        {object_key("public", ObjectKind::Table, "a.b"), "x\n"},
        {object_key("public", ObjectKind::Table, "orders"), "create table orders (id int);\n"},
        {object_key("public", ObjectKind::View, "v"), ""},
        {object_key("public", ObjectKind::View, "w"), "create view w as select 1;\n"},
        {object_key("public", ObjectKind::DefaultPrivileges, ""), "alter default privileges;\n"},
        {object_key("public", ObjectKind::Settings, ""), "\n"},
    };
    // Keys and texts are compared position by position, so the order of the result is checked too.
    ASSERT_EQ(objects.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(objects[i].key, expected[i].key) << i << ": " << display_object_key(objects[i].key);
        EXPECT_EQ(objects[i].text, expected[i].text) << display_object_key(objects[i].key);
    }
}

TEST(ReadSchemaTree, EmptyRootGivesNoObjects) {
    TempDir tree;
    EXPECT_TRUE(read_schema_tree(tree.path()).empty());
}

// Lists the 21 kind directories in kind-index order; with the four per-schema files they make up
// all 25 kinds.
const std::string kNotAKind =
    " is not a kind directory (valid names: roles, types, domains, sequences, tables, functions, procedures, views, "
    "materialized_views, aggregates, operators, casts, collations, text_search_dicts, text_search_configs, indexes, "
    "foreign_keys, triggers, policies, rules, statistics)";

TEST(ReadSchemaTree, FailuresCarryTheirContextChains) {
    TempDir tree;
    const fs::path& root = tree.path();
    const std::string r = root.string();
    const std::string enoent = "No such file or directory (os error 2)";

    // A missing root fails with three layers: the tree-root context, the directory context, then
    // the OS text.
    EXPECT_EQ(error_chain([&] { read_schema_tree(root / "missing"); }),
              (std::vector<std::string>{"reading schema tree root " + r + "/missing",
                                        "reading directory " + r + "/missing", enoent}));

    tree.write("plain-file", "");
    // A root that is a regular file fails in the same way, with ENOTDIR instead.
    EXPECT_EQ(error_chain([&] { read_schema_tree(root / "plain-file"); }),
              (std::vector<std::string>{"reading schema tree root " + r + "/plain-file",
                                        "reading directory " + r + "/plain-file", "Not a directory (os error 20)"}));

    // Each case builds one bad entry in its own fresh TempDir, so no case's failure can come from
    // another's entry.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // builds one bad tree
        std::function<std::vector<std::string>(const std::string&)> chain;
    };
    const Case cases[] = {
        {"schema directory name not UTF-8",
         [](const fs::path& t) { fs::create_directories(t / std::string("s\xff")); },
         [](const std::string& t) { return std::vector<std::string>{"non-UTF-8 path " + t + "/s\xEF\xBF\xBD"}; }},
        {"ignored entry of a schema directory with a name that is not UTF-8",
         [](const fs::path& t) {
             // An entry of a schema directory that would be skipped for its extension still fails
             // when its name is not UTF-8, unlike the file at the root in the first test.
             fs::create_directories(t / "s");
             std::ofstream(t / "s" / std::string("\xfe-notes.txt")) << "x";
         },
         [](const std::string& t) { return std::vector<std::string>{"non-UTF-8 path " + t + "/s/\xEF\xBF\xBD-notes.txt"}; }},
        {"stem of a .sql file not UTF-8",
         [](const fs::path& t) {
             // A stem that is not UTF-8 cannot become an object name, so this is an error rather
             // than a skip.
             fs::create_directories(t / "s/tables");
             std::ofstream(t / "s/tables" / std::string("t\xff.sql")) << "x";
         },
         [](const std::string& t) { return std::vector<std::string>{"non-UTF-8 path " + t + "/s/tables/t\xEF\xBF\xBD.sql"}; }},
        {"dangling link named schema.sql",
         [](const fs::path& t) {
             fs::create_directories(t / "s");
             // A per-schema file name that leads nowhere fails with the reading context and ENOENT
             // instead of being treated as absent.
             fs::create_symlink(t / "nowhere", t / "s/schema.sql");
         },
         [&](const std::string& t) { return std::vector<std::string>{"reading " + t + "/s/schema.sql", enoent}; }},
        {"link loop named settings.sql",
         [](const fs::path& t) {
             fs::create_directories(t / "s");
             // The relative target resolves to the link itself, so opening it fails with too many
             // levels of links.
             fs::create_symlink("settings.sql", t / "s/settings.sql");
         },
         [](const std::string& t) {
             return std::vector<std::string>{"reading " + t + "/s/settings.sql",
                                             "Too many levels of symbolic links (os error 40)"};
         }},
        // An entry that cannot be read where an object could be is an error:
        // taken as absent, its objects would be dropped.
        {"dangling link in place of an object's file",
         [](const fs::path& t) {
             fs::create_directories(t / "s/views");
             // Unlike the dangling .txt link in the first test, a link named like an object's file
             // must be readable.
             fs::create_symlink(t / "nowhere.sql", t / "s/views/v.sql");
         },
         [&](const std::string& t) { return std::vector<std::string>{"reading " + t + "/s/views/v.sql", enoent}; }},
        {"link loop in place of an object's file",
         [](const fs::path& t) {
             fs::create_directories(t / "s/policies");
             fs::create_symlink("t.sql", t / "s/policies/t.sql");
         },
         [](const std::string& t) {
             return std::vector<std::string>{"reading " + t + "/s/policies/t.sql",
                                             "Too many levels of symbolic links (os error 40)"};
         }},
        {"dangling link in place of a kind directory",
         [](const fs::path& t) {
             fs::create_directories(t / "s");
             // A dangling link where a kind directory could be is an error too, so none of that
             // kind's objects can be lost unnoticed.
             fs::create_symlink(t / "nowhere", t / "s/indexes");
         },
         [&](const std::string& t) { return std::vector<std::string>{"reading " + t + "/s/indexes", enoent}; }},
        {"dangling link in place of a schema directory",
         [](const fs::path& t) { fs::create_symlink(t / "nowhere", t / "s"); },
         [&](const std::string& t) { return std::vector<std::string>{"reading " + t + "/s", enoent}; }},
        {"the directory above a schema tree",
         [](const fs::path& t) { fs::create_directories(t / "schema/public/tables"); },
         [](const std::string& t) {
             // Instead of reading "schema" as a schema directory, the error names the inner
             // directory to pass.
             return std::vector<std::string>{t + " is not a schema tree but holds one in " + t +
                                             "/schema: pass that directory instead"};
         }},
        {"content not UTF-8",
         [](const fs::path& t) {
             fs::create_directories(t / "s/views");
             // \xc3 opens a two-byte sequence but \x28 is no continuation byte, so the contents
             // are not valid UTF-8.
             std::ofstream(t / "s/views/v.sql") << "create view v as select '\xc3\x28';";
         },
         [](const std::string& t) {
             return std::vector<std::string>{"reading " + t + "/s/views/v.sql", "stream did not contain valid UTF-8"};
         }},
        // A directory that is no kind directory would otherwise hide its
        // objects; so is one whose name differs from a kind's only in case or
        // is a per-schema file's name.
        {"misspelled kind directory",
         [](const fs::path& t) { fs::create_directories(t / "s/index"); },
         [](const std::string& t) { return std::vector<std::string>{t + "/s/index" + kNotAKind}; }},
        {"kind directory in the wrong case",
         [](const fs::path& t) {
             fs::create_directories(t / "s/Tables");
             // A directory differing from "tables" only in case is rejected even when it holds a
             // .sql file, rather than being read or skipped.
             std::ofstream(t / "s/Tables/x.sql") << "create table x ();";
         },
         [](const std::string& t) { return std::vector<std::string>{t + "/s/Tables" + kNotAKind}; }},
        {"directory named like a per-schema file",
         [](const fs::path& t) { fs::create_directories(t / "s/schema.sql"); },
         [](const std::string& t) { return std::vector<std::string>{t + "/s/schema.sql" + kNotAKind}; }},
        // A regular file that even root cannot read: the process's own memory
        // at address 0.
        {"unreadable file",
         [](const fs::path& t) {
             fs::create_directories(t / "s/tables");
             fs::create_symlink("/proc/self/mem", t / "s/tables/t.sql");
         },
         [](const std::string& t) {
             // Read failures carry the same two layers as a missing target: the reading context,
             // then the OS text.
             return std::vector<std::string>{"reading " + t + "/s/tables/t.sql", "Input/output error (os error 5)"};
         }},
    };
    for (const Case& c : cases) {
        // Labels any failure in this iteration with the case's description.
        SCOPED_TRACE(c.what);
        TempDir bad;
        c.make(bad.path());
        // The expected chain is built from this case's own path so it can name the entries
        // exactly.
        EXPECT_EQ(error_chain([&] { read_schema_tree(bad.path()); }), c.chain(bad.path().string()));
    }
}

TEST(ReadSortedDir, ListsEveryEntryInBytewiseOrder) {
    TempDir dir;
    // The names show unsigned byte order: '.' < 'B' < '_' < 'a' < 'b' < "ba", with a prefix before
    // its extension and the UTF-8 lead byte 0xC3 last.
    for (const char* name : {"b", "a", "ba", "B", ".hidden", "\xc3\xa9", "_"}) dir.write(name, "");
    fs::create_directories(dir.path() / "sub");
    // Directories and dangling links are listed like any other entry, with nothing filtered out.
    fs::create_symlink("nowhere", dir.path() / "link");
    std::vector<fs::path> expected;
    for (const char* name : {".hidden", "B", "_", "a", "b", "ba", "link", "sub", "\xc3\xa9"}) {
        expected.push_back(dir.path() / name);
    }
    // Entries come back as full paths under the directory, not as bare names.
    EXPECT_EQ(read_sorted_dir(dir.path()), expected);
}

TEST(Utf8FileName, LastComponentOrError) {
    EXPECT_EQ(utf8_file_name("/a/b/orders.sql"), "orders.sql");
    // A trailing slash or "." is passed over, so the last real component is returned.
    EXPECT_EQ(utf8_file_name("a/b/"), "b");
    EXPECT_EQ(utf8_file_name("a/b/."), "b");
    EXPECT_EQ(utf8_file_name("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    // A path with no final name ("/", "", "..", "a/..") and a final name that is not UTF-8 raise
    // the same message, with the path passed through lossy_utf8.
    for (const char* bad : {"/", "", "..", "a/..", "a/\xff"}) {
        SCOPED_TRACE(bad);
        try {
            utf8_file_name(bad);
            ADD_FAILURE() << "expected an error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "non-UTF-8 path " + lossy_utf8(bad));
        }
    }
}

TEST(NormalizeDefinitionText, TrimsLinesAndTrailingBlankLines) {
    struct Case {
        std::string in, out;
    };
    // For example "a  \r\nb\t\n\n\n" gives "a\nb\n": the blanks and CR at each line end go and the
    // trailing blank lines collapse to one newline. An empty input stays empty, and a missing
    // final newline is added.
    const Case cases[] = {
        {"", ""},
        {"\n\n\n", "\n"},
        {"  \n \t\n", "\n"},
        {"a  \r\nb\t\n\n\n", "a\nb\n"},
        {"x", "x\n"},
        {"x\n", "x\n"},
        // Leading blank lines and leading white space stay; a CR inside a line stays.
        {"\n\n  a\rb \n", "\n\n  a\rb\n"},
        // Unicode white space at line ends: no-break space, ideographic space,
        // next line, em space, line separator.
        {"a\xc2\xa0\nb\xe3\x80\x80\xc2\x85\nc\xe2\x80\x83\xe2\x80\xa8", "a\nb\nc\n"},
        // Non-white characters made of several bytes are kept whole.
        {"caf\xc3\xa9 \n\xe2\x80\x8b\n", "caf\xc3\xa9\n\xe2\x80\x8b\n"},  // U+200B is not White_Space
        {"a\n\n\nb\n\n", "a\n\n\nb\n"},
        // Inside a quoted literal, a dollar-quoted body or a quoted name the
        // line's end is its value's (a routine runs its body as stored); in a
        // comment it is layout.
        {"x 'p  \r\nq' \n", "x 'p  \r\nq'\n"},
        {"x E'a\\' \nb' \n", "x E'a\\' \nb'\n"},
        {"x 'it''s \n' \"n  \nm\"  \n", "x 'it''s \n' \"n  \nm\"\n"},
        {"-- 'a  \nb  \n", "-- 'a\nb\n"},
        {"$$ 'a  \nb' $$  \n", "$$ 'a  \nb' $$\n"},
        {"as $f$\r\n  begin  \r\n  end;\r\n$f$;  \r\n", "as $f$\r\n  begin  \r\n  end;\r\n$f$;\n"},
    };
    // The input is printed with any failure, since control characters make the expected text hard
    // to read.
    for (const Case& c : cases) EXPECT_EQ(normalize_definition_text(c.in), c.out) << "input: " << c.in;
}

TEST(ToCreateOrReplace, RewritesStatementStartsOnly) {
    struct Case {
        ObjectKind kind;
        std::string in, out;
    };
    // Only view, function and procedure text is rewritten; table and index text comes back
    // unchanged. A "create" counts at the text's start or after a ";" outside literals, comments
    // and dollar-quoted bodies, with blanks and comments allowed between. The inserted words are
    // lowercase, the following keyword keeps its case, and an existing "or replace" is left alone.
    const Case cases[] = {
        {ObjectKind::View, "create view v as select 1;", "create or replace view v as select 1;"},
        {ObjectKind::Function,
         "create function f() returns int as $$ begin; create table t(); end $$ language plpgsql; create trigger g after insert on t;",
         "create or replace function f() returns int as $$ begin; create table t(); end $$ language plpgsql; create or replace trigger g after insert on t;"},
        {ObjectKind::View, "-- header; create x\n/* outer /* inner; */ create */\ncreate view v as select 1;",
         "-- header; create x\n/* outer /* inner; */ create */\ncreate or replace view v as select 1;"},
        // Keywords in any case, between any blanks, as people write them.
        {ObjectKind::View, "CREATE VIEW v AS SELECT 1;", "create or replace VIEW v AS SELECT 1;"},
        {ObjectKind::View, "create\tview v as select 1;", "create or replace view v as select 1;"},
        {ObjectKind::View, "CREATE OR\n  REPLACE VIEW v AS SELECT 1;", "CREATE OR\n  REPLACE VIEW v AS SELECT 1;"},
        {ObjectKind::View, "created view v;", "created view v;"},
        {ObjectKind::View, "create or replace view v as select 1;", "create or replace view v as select 1;"},
        {ObjectKind::Procedure, "create procedure p() language sql as $body$ select 1; create $body$;\n\ncreate procedure q() language sql as $$ $$;",
         "create or replace procedure p() language sql as $body$ select 1; create $body$;\n\ncreate or replace procedure q() language sql as $$ $$;"},
        // Literals: a doubled quote stays inside; a ";" inside does not start a statement.
        {ObjectKind::View, "create view v as select 'a;''; create b';create view w as select 1;",
         "create or replace view v as select 'a;''; create b';create or replace view w as select 1;"},
        // Double quotes are not special: the ";" inside one starts a statement.
        {ObjectKind::View, "create view \"a;create b\" as select 1;", "create or replace view \"a;create or replace b\" as select 1;"},
        // "$" that opens nothing is plain text.
        {ObjectKind::Function, "create function f(int, int) returns int as 'select $1 + $2'; create function g() returns int as $x$ unclosed; create y",
         "create or replace function f(int, int) returns int as 'select $1 + $2'; create or replace function g() returns int as $x$ unclosed; create or replace y"},
        {ObjectKind::Function, "select $1;create x", "select $1;create or replace x"},
        {ObjectKind::Function, "select $a-b$ ; create x", "select $a-b$ ; create or replace x"},
        // A vertical tab is not a statement blank.
        {ObjectKind::View, "\vcreate view v;", "\vcreate view v;"},
        // Unclosed comment and literal run to the end.
        {ObjectKind::View, "/* never closed; create view v;", "/* never closed; create view v;"},
        {ObjectKind::View, "select 'open; create view v;", "select 'open; create view v;"},
        // Non-ASCII text is copied unchanged.
        {ObjectKind::View, "create view \xc3\xa9t\xc3\xa9 as select '\xe2\x82\xac'; -- \xf0\x9f\x98\x80\n",
         "create or replace view \xc3\xa9t\xc3\xa9 as select '\xe2\x82\xac'; -- \xf0\x9f\x98\x80\n"},
        {ObjectKind::Table, "create table t (a int);", "create table t (a int);"},
        {ObjectKind::Index, "create index i on t (a);", "create index i on t (a);"},
    };
    // The rewrite applies to every statement start in the text, so the trigger after the function
    // in the second case is rewritten as well.
    for (const Case& c : cases) EXPECT_EQ(to_create_or_replace(c.kind, c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelm
