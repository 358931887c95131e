/*
 * Covers how configuration is found and read. A schema tree path is reduced to its base directory,
 * kelm.toml is looked for there, a missing file gives the defaults, and the text is parsed into
 * KelmConfig, where each section accepts several TOML shapes. Failures are Error values: parse
 * errors carry a one-based line and character column, the source line and a caret marker, and file
 * failures add an outer "reading" or "parsing" entry naming the file. The last tests cover
 * choosing the runner and formatter programs and finding conventional files beside the tree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "model/error.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The whole message of a failed parse.
std::string parse_failure(const std::string& text) {
    // Returns the message of the first Error thrown by parse_config; any other exception type
    // escapes to gtest.
    try {
        parse_config(text);
    } catch (const Error& e) {
        return e.message();
    }
    // Reaching here means the text parsed; the failure is recorded without stopping the test, and
    // the empty string makes the caller's line checks fail as well.
    ADD_FAILURE() << "accepted:\n" << text;
    return {};
}

// With no line feed, find returns npos and substr takes the whole string.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
// With no line feed, rfind returns npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

// Runs the body with the working directory changed, restoring it after.
template <class Body>
void in_directory(const fs::path& dir, Body body) {
    // The working directory is process-wide, so the previous one is saved first and put back on
    // both the normal and the throwing path; otherwise later tests would resolve relative paths
    // against the wrong directory.
    fs::path before = fs::current_path();
    fs::current_path(dir);
    try {
        body();
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
}

// The last component goes after trailing and doubled separators are ignored, and "." and ".."
// count as components. A single relative component leaves an empty base, so kelm.toml is named
// bare, while "/schema" gives "/" and an input with no component at all gives ".".
TEST(BaseDirectory, LastComponentRemoved) {
    struct Case {
        const char* tree;
        const char* base;
        const char* config_file;
    };
    const Case cases[] = {
        {"/srv/db/schema", "/srv/db", "/srv/db/kelm.toml"},
        {"/srv/db/schema/", "/srv/db", "/srv/db/kelm.toml"},
        {"/srv/db//schema//", "/srv/db", "/srv/db/kelm.toml"},
        {"./schema", ".", "./kelm.toml"},
        {"../schema", "..", "../kelm.toml"},
        {"a/./b", "a", "a/kelm.toml"},
        {"/schema", "/", "/kelm.toml"},
        // One relative component: files are looked for in the current directory.
        {"schema", "", "kelm.toml"},
        {".", "", "kelm.toml"},
        {"..", "", "kelm.toml"},
        {"schema/.", "", "kelm.toml"},
        {"./", "", "kelm.toml"},
        // No component at all.
        {"/", ".", "./kelm.toml"},
        {"", ".", "./kelm.toml"},
    };
    for (const auto& c : cases) {
        // native() compares the exact spelling, so "./kelm.toml" and "kelm.toml" are different
        // results here.
        EXPECT_EQ(base_directory(c.tree).native(), c.base) << c.tree;
        EXPECT_EQ(beside_schema_tree(c.tree, "kelm.toml").native(), c.config_file) << c.tree;
    }
}

// Starts from the defaults and applies one edit, so each expected value differs from KelmConfig{}
// only in the fields the lambda sets.
KelmConfig with(std::function<void(KelmConfig&)> edit) {
    KelmConfig c;
    edit(c);
    return c;
}

// A section may be a table header, a dotted key, an inline table, an empty array or an array
// filling its keys in order; a variant may be a bare string or a table of one key whose value is
// an empty table or array. Naming the default runner vyt equals the defaults. Any settings key,
// even an empty table, sets manages_settings, while a bare [database] does not.
TEST(ParseConfig, AcceptedForms) {
    struct Case {
        const char* text;
        KelmConfig expected;
    };
    const KelmConfig defaults;
    const auto pgtap = with([](KelmConfig& c) { c.test.runner = TestRunnerKind::Pgtap; });
    const auto pgformatter = with([](KelmConfig& c) { c.format.formatter = FormatterKind::Pgformatter; });
    const Case cases[] = {
        {"", defaults},
        {"# nothing here\n", defaults},
        {"[test]\n", defaults},
        {"test = {}\nformat = {}\ndatabase = {}\n", defaults},
        {"test = []\n", defaults},
        {"[test]\nrunner = \"pgtap\"\n", pgtap},
        {"test.runner = \"pgtap\"\n", pgtap},
        {"test = { runner = \"pgtap\" }\n", pgtap},
        {"test = [\"pgtap\"]\n", pgtap},
        {"test.runner = { pgtap = {} }\n", pgtap},
        {"test.runner = { pgtap = [] }\n", pgtap},
        {"[test.runner.pgtap]\n", pgtap},
        {"[test]\nrunner = \"vyt\"\n", defaults},
        {"format.formatter = \"pgformatter\"\n", pgformatter},
        {"[format]\nformatter = { pgformatter = {} }\n", pgformatter},
        {"[format]\nformatter = \"tovn\"\npath = \"/opt/bin/tovn\"\n",
         with([](KelmConfig& c) { c.format.path = "/opt/bin/tovn"; })},
        // Array form: key order, missing trailing elements default, extras ignored.
        {"test = [\"pgtap\", \"bin/pg_prove\", \"ignored\", 5]\n", with([](KelmConfig& c) {
             c.test.runner = TestRunnerKind::Pgtap;
             c.test.path = "bin/pg_prove";
         })},
        {"format = [\"pgformatter\", \"my format\"]\n", with([](KelmConfig& c) {
             c.format.formatter = FormatterKind::Pgformatter;
             c.format.path = "my format";
         })},
        {"database = [{ work_mem = \"64MB\" }]\n",
         with([](KelmConfig& c) { c.database.settings = {{"work_mem", "64MB"}};
                    c.database.manages_settings = true; })},
        // Setting values are verbatim; names order bytewise; a quoted dotted name is one name.
        {"[database.settings]\nwork_mem = \"64MB\"\n\"app.tenant\" = \"x\"\nZ = \"  padded ' \"\n",
         with([](KelmConfig& c) {
             // "Z" sorts first because upper-case letters come before lower-case ones bytewise.
             c.database.settings = {{"Z", "  padded ' "}, {"app.tenant", "x"}, {"work_mem", "64MB"}};
             c.database.manages_settings = true;
         })},
        {"database.settings.work_mem = \"1GB\"\n", with([](KelmConfig& c) {
             c.database.settings = {{"work_mem", "1GB"}};
             c.database.manages_settings = true;
         })},
        {"[database]\nsettings = {}\n", with([](KelmConfig& c) { c.database.manages_settings = true; })},
        {"[database]\n", defaults},
        {"[database]\nlock_timeout = \"2s\"\n", with([](KelmConfig& c) { c.database.lock_timeout = "2s"; })},
        {"[test]\npath = \"\"\n[format]\npath = \"tovn\"\n", with([](KelmConfig& c) {
             c.test.path = "";
             c.format.path = "tovn";
         })},
    };
    // Catching Error keeps the loop going, so a rejected form reports its text and message and the
    // remaining forms are still checked.
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(parse_config(c.text), c.expected) << c.text;
        } catch (const Error& e) {
            ADD_FAILURE() << c.text << "\nrejected: " << e.message();
        }
    }
}

TEST(ParseConfig, RejectionShowsPositionLineAndMarker) {
    EXPECT_EQ(parse_failure("[test]\nrunner = \"vyt\"\ncolour = \"red\"\n"),
              "TOML parse error at line 3, column 1\n"
              "  |\n"
              "3 | colour = \"red\"\n"
              "  | ^^^^^^\n"
              "unknown field `colour`, expected `runner` or `path`");
    // "formatter = " is 12 characters, so the value starts at column 13, and its 13 carets cover
    // the 11 letters and both quotes.
    EXPECT_EQ(parse_failure("[format]\nformatter = \"PgFormatter\"\n"),
              "TOML parse error at line 2, column 13\n"
              "  |\n"
              "2 | formatter = \"PgFormatter\"\n"
              "  |             ^^^^^^^^^^^^^\n"
              "unknown variant `PgFormatter`, expected `tovn` or `pgformatter`");
    // Columns count characters, not bytes.
    EXPECT_EQ(first_line(parse_failure("test = {path = \"\xc3\xa9t\xc3\xa9\", runner = 1}\n")),
              "TOML parse error at line 1, column 32");
    // A line number of two digits widens the gutter.
    EXPECT_EQ(parse_failure(std::string(9, '\n') + "[test]\nrunner = 1\n"),
              "TOML parse error at line 11, column 10\n"
              "   |\n"
              "11 | runner = 1\n"
              "   |          ^\n"
              "wanted string or table");
}

// Only the first and last lines are compared, so the caret block is not checked here. Unknown keys
// point at the key, as seed at column 26 of the inline table, unknown variants at the variant's
// name and type errors at the value; two expected names are joined with "or", three are listed
// after "one of".
TEST(ParseConfig, RejectedForms) {
    struct Case {
        const char* text;
        const char* position;  // "line L, column C"
        const char* reason;
    };
    const Case cases[] = {
        // Unknown keys, at the key, listing the table's keys.
        {"colour = \"red\"\n", "line 1, column 1", "unknown field `colour`, expected one of `test`, `format`, `database`"},
        {"[format]\nbinary = \"x\"\n", "line 2, column 1", "unknown field `binary`, expected `formatter` or `path`"},
        {"[database]\nsetting = {}\n", "line 2, column 1", "unknown field `setting`, expected `settings` or `lock_timeout`"},
        {"test = { runner = \"vyt\", seed = 1 }\n", "line 1, column 26", "unknown field `seed`, expected `runner` or `path`"},
        // The first fault in the file wins, not the first in key order.
        {"zeta = 1\nalpha = 2\n", "line 1, column 1", "unknown field `zeta`, expected one of `test`, `format`, `database`"},
        // Unknown variants; names compare exactly.
        {"format.formatter = \"pg_format\"\n", "line 1, column 20", "unknown variant `pg_format`, expected `tovn` or `pgformatter`"},
        {"test.runner = \"Vyt\"\n", "line 1, column 15", "unknown variant `Vyt`, expected `vyt` or `pgtap`"},
        {"test.runner = { PgTap = {} }\n", "line 1, column 17", "unknown variant `PgTap`, expected `vyt` or `pgtap`"},
        // Sections of the wrong type.
        {"test = \"vyt\"\n", "line 1, column 8", "invalid type: string \"vyt\", expected struct TestConfig"},
        {"test = \"a\\\"b\"\n", "line 1, column 8", "invalid type: string \"a\\\"b\", expected struct TestConfig"},
        {"format = 3\n", "line 1, column 10", "invalid type: integer `3`, expected struct FormatConfig"},
        {"format = -3\n", "line 1, column 10", "invalid type: integer `-3`, expected struct FormatConfig"},
        {"database = 1.5\n", "line 1, column 12", "invalid type: floating point `1.5`, expected struct DatabaseConfig"},
        {"database = 2.0\n", "line 1, column 12", "invalid type: floating point `2.0`, expected struct DatabaseConfig"},
        {"test = true\n", "line 1, column 8", "invalid type: boolean `true`, expected struct TestConfig"},
        // Setting values must be strings.
        {"[database.settings]\nwork_mem = 64\n", "line 2, column 12", "invalid type: integer `64`, expected a string"},
        {"[database]\nlock_timeout = 5\n", "line 2, column 16", "invalid type: integer `5`, expected a string"},
        {"[database.settings]\napp.tenant = \"x\"\n", "line 2, column 1", "invalid type: map, expected a string"},
        {"[database.settings]\nsearch_path = [\"a\"]\n", "line 2, column 15", "invalid type: sequence, expected a string"},
        {"database.settings = \"x\"\n", "line 1, column 21", "invalid type: string \"x\", expected a map"},
        // Paths must be strings.
        {"test.path = 5\n", "line 1, column 13", "invalid type: integer `5`, expected path string"},
        {"format = [\"tovn\", false]\n", "line 1, column 19", "invalid type: boolean `false`, expected path string"},
        {"[format]\npath = { a = \"b\" }\n", "line 2, column 8", "invalid type: map, expected path string"},
        // Variants of the wrong shape.
        {"test.runner = 1\n", "line 1, column 15", "wanted string or table"},
        {"test.runner = [\"vyt\"]\n", "line 1, column 15", "wanted string or table"},
        {"test.runner = {}\n", "line 1, column 15", "wanted exactly 1 element, found 0 elements"},
        {"test.runner = { vyt = {}, pgtap = {} }\n", "line 1, column 15", "wanted exactly 1 element, more than 1 element"},
        {"test.runner = { pgtap = { a = 1 } }\n", "line 1, column 25", "expected empty table"},
        {"test.runner = { pgtap = [1] }\n", "line 1, column 25", "expected empty array"},
        {"test.runner = { pgtap = 1 }\n", "line 1, column 25", "expected table, found integer"},
        {"format.formatter = { tovn = \"x\" }\n", "line 1, column 29", "expected table, found string"},
        {"format.formatter = { tovn = 1.5 }\n", "line 1, column 29", "expected table, found float"},
        {"format.formatter = { tovn = true }\n", "line 1, column 29", "expected table, found boolean"},
        {"format.formatter = { tovn = 1979-05-27 }\n", "line 1, column 29", "expected table, found datetime"},
    };
    for (const auto& c : cases) {
        std::string message = parse_failure(c.text);
        EXPECT_EQ(first_line(message), std::string("TOML parse error at ") + c.position) << c.text;
        EXPECT_EQ(last_line(message), c.reason) << c.text;
    }
}

// A duplicate key is reported by the TOML reader itself, so only the line is pinned and the column
// is left to the reader.
TEST(ParseConfig, SyntaxErrorsCarryThePosition) {
    // A key given twice is a syntax error of the reader.
    std::string twice = parse_failure("[test]\nrunner = \"vyt\"\nrunner = \"pgtap\"\n");
    // rfind with start 0 can only match at the beginning, making this a starts-with check.
    EXPECT_EQ(first_line(twice).rfind("TOML parse error at line 3, column ", 0), 0u) << twice;
    std::string broken = parse_failure("[format]\nformatter = \n");
    EXPECT_EQ(first_line(broken).rfind("TOML parse error at line 2, column ", 0), 0u) << broken;
    // Even a value missing at the end of a line shows its source line in the marker block.
    EXPECT_NE(broken.find("\n2 | formatter = \n"), std::string::npos) << broken;
}

// Joins parts copies of part with the separator, so dotted("a", 3) is "a.a.a" and dotted("1.5", 2,
// ", ") is "1.5, 1.5".
std::string dotted(const std::string& part, size_t parts, const std::string& separator = ".") {
    std::string key = part;
    for (size_t i = 1; i < parts; ++i) key += separator + part;
    return key;
}

// A key of more than 128 parts is refused at the dot that opens part 129: with "a" parts that dot
// is at column 2 * 128 = 256, a "[" before it moves it to 257, "{ " to 258, and six-character
// "\"q\" . " steps put it at 6 * 128 - 1 = 767. Even 50000 parts report that first excess dot, so
// the reader never recurses into them.
TEST(ParseConfig, DeepKeysAreRejectedBeforeTheReaderRecursesIntoThem) {
    struct Case {
        std::string text;
        const char* position;
    };
    // The dotted string on the first line and the triple-quoted block before the inline table
    // leave the depth count untouched, as the reported columns show.
    const Case cases[] = {
        // Deep enough to overflow the stack inside the reader.
        {dotted("a", 50000) + " = 1\n", "line 1, column 256"},
        {"[test]\n[" + dotted("a", 50000) + "]\n", "line 2, column 257"},
        {"x = \"one.two\"\n" + dotted("\"q\"", 200, " . ") + " = 1\n", "line 2, column 767"},
        {"s = \"\"\"\n.\n\"\"\"\n{ " + dotted("k", 129) + " = 1 }\n", "line 4, column 258"},
        // Just past the bound.
        {dotted("a", 129) + " = 1\n", "line 1, column 256"},
    };
    for (const auto& c : cases) {
        const std::string message = parse_failure(c.text);
        EXPECT_EQ(first_line(message), std::string("TOML parse error at ") + c.position) << c.text.substr(0, 80);
        EXPECT_EQ(last_line(message), "key nested deeper than 128 levels") << c.text.substr(0, 80);
    }

    // At the bound the reader decides; dots in values, strings and comments
    // never count.
    EXPECT_EQ(last_line(parse_failure(dotted("a", 128) + " = 1\n")),
              "unknown field `a`, expected one of `test`, `format`, `database`");
    // Three hundred dots each in a comment, a basic string, a quoted literal key, a multi-line
    // literal string, a key with an escaped quote and a line-continued string: none is a key
    // separator, so all three settings are read.
    const std::string dots(300, '.');
    const KelmConfig config = parse_config("# " + dots + "\n[database.settings]\nsearch_path = \"" + dots + "\"\n'a" +
                                           dots + "' = '''\n" + dots + "\n" + dots + "'''\n\"b\\\"" + dots +
                                           "\" = \"\"\"\\\n" + dots + "\"\"\"\n");
    EXPECT_EQ(config.database.settings.size(), 3u);
    // The floats' dots are no separators either; the array fails only on its type.
    EXPECT_EQ(last_line(parse_failure("[test]\npath = [" + dotted("1.5", 200, ", ") + "]\n")),
              "invalid type: sequence, expected path string");
}

// A missing file, even under directories that do not exist, reads as the defaults; load_config
// looks beside the tree, so dir/kelm.toml is the file checked for dir/schema.
TEST(ReadConfigFile, MissingFileGivesDefaults) {
    TempDir dir;
    EXPECT_EQ(read_config_file(dir.path() / "kelm.toml"), KelmConfig{});
    EXPECT_EQ(read_config_file(dir.path() / "no" / "such" / "kelm.toml"), KelmConfig{});
    EXPECT_EQ(load_config(dir.path() / "schema"), KelmConfig{});
}

// Each failure is an error chain whose first entry says reading or parsing and names the file,
// with the cause after it: the system error with its number, a UTF-8 failure, or the full marked
// parse error.
TEST(ReadConfigFile, FailuresNameTheFile) {
    TempDir dir;
    // kelm.toml is made a directory, so reading it fails instead of counting as no file.
    fs::create_directories(dir.path() / "as_dir" / "kelm.toml");
    // plain/file is a regular file, so plain/file/kelm.toml has a non-directory in its path.
    dir.write("plain/file", "");
    // A byte that is not valid UTF-8 inside a string value makes the read fail, so the chain says
    // reading, not parsing.
    dir.write("bad_utf8/kelm.toml", "[test]\npath = \"\xff\"\n");
    // A misspelt key passes reading and fails parsing.
    dir.write("bad_key/kelm.toml", "[test]\nrunnner = \"vyt\"\n");
    struct Case {
        fs::path tree;
        std::vector<std::string> chain;
    };
    const std::string root = dir.path().native();
    const Case cases[] = {
        {dir.path() / "as_dir" / "schema",
         {"reading " + root + "/as_dir/kelm.toml", "Is a directory (os error 21)"}},
        {dir.path() / "plain" / "file" / "schema",
         {"reading " + root + "/plain/file/kelm.toml", "Not a directory (os error 20)"}},
        {dir.path() / "bad_utf8" / "schema",
         {"reading " + root + "/bad_utf8/kelm.toml", "stream did not contain valid UTF-8"}},
        {dir.path() / "bad_key" / "schema",
         {"parsing " + root + "/bad_key/kelm.toml",
          "TOML parse error at line 2, column 1\n  |\n2 | runnner = \"vyt\"\n  | ^^^^^^^\n"
          "unknown field `runnner`, expected `runner` or `path`"}},
    };
    for (const auto& c : cases) {
        try {
            load_config(c.tree);
            // Only reached when loading succeeded.
            ADD_FAILURE() << "loaded " << c.tree;
        } catch (const Error& e) {
            EXPECT_EQ(e.chain(), c.chain);
        }
    }
}

// Only repo/kelm.toml beside the tree is read; the non-TOML file inside the tree would fail the
// load if it were. A trailing empty component gives the same base.
TEST(LoadConfig, ReadsBesideTheSchemaTree) {
    TempDir dir;
    dir.write("repo/kelm.toml",
              "[test]\nrunner = \"pgtap\"\n[format]\nformatter = \"pgformatter\"\npath = \"bin/pg_format\"\n"
              "[database.settings]\nwork_mem = \"64MB\"\n\"app.tenant\" = \"x\"\n");
    dir.write("repo/schema/kelm.toml", "not = toml = at all");
    KelmConfig expected;
    expected.test.runner = TestRunnerKind::Pgtap;
    expected.format.formatter = FormatterKind::Pgformatter;
    expected.format.path = "bin/pg_format";
    expected.database.settings = {{"app.tenant", "x"}, {"work_mem", "64MB"}};
    expected.database.manages_settings = true;
    EXPECT_EQ(load_config(dir.path() / "repo" / "schema"), expected);
    EXPECT_EQ(load_config(dir.path() / "repo" / "schema" / ""), expected);
    // A tree path of one relative component reads kelm.toml in the current
    // directory and names it without a directory part.
    in_directory(dir.path() / "repo", [&] { EXPECT_EQ(load_config("schema"), expected); });
    // From inside cwd, the single component "schema" reads kelm.toml in the current directory, and
    // the chain's first entry names it bare.
    dir.write("cwd/kelm.toml", "colour = 1\n");
    in_directory(dir.path() / "cwd", [&] {
        try {
            load_config("schema");
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.chain().front(), "parsing kelm.toml");
        }
    });
}

// With no path the program is the backend's own name, the defaults giving vyt and tovn; once a
// path is set it is returned whatever the backend.
TEST(Programs, PathWinsOverTheBackendName) {
    TestConfig test;
    EXPECT_EQ(test_runner_program(test), "vyt");
    test.runner = TestRunnerKind::Pgtap;
    EXPECT_EQ(test_runner_program(test), "pg_prove");
    test.path = "bin/pg_prove";
    EXPECT_EQ(test_runner_program(test), "bin/pg_prove");
    FormatConfig format;
    EXPECT_EQ(formatter_program(format), "tovn");
    format.formatter = FormatterKind::Pgformatter;
    EXPECT_EQ(formatter_program(format), "pg_format");
    format.path = "my_format";
    EXPECT_EQ(formatter_program(format), "my_format");
}

// Each lookup resolves under the base directory, in config or tests, and returns the path when its
// metadata can be read: nothing exists at first, a link to a missing target reads as absent, and a
// link to a directory comes back as the link's own path.
TEST(ConventionalPaths, PresentWhenMetadataCanBeRead) {
    TempDir dir;
    const fs::path tree = dir.path() / "schema";
    EXPECT_EQ(exclusions_file(tree), std::nullopt);
    EXPECT_EQ(post_build_file(tree), std::nullopt);
    EXPECT_EQ(preflight_file(tree), std::nullopt);
    EXPECT_EQ(seed_overrides_dir(tree), std::nullopt);

    dir.write("config/preflight.sql", "create extension if not exists pgtap;\n");
    fs::create_directories(dir.path() / "config" / "post_build.sql");  // wrong kind: returned anyway
    fs::create_symlink(dir.path() / "nowhere.toml", dir.path() / "config" / "exclusions.toml");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(dir.path() / "tests");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "tests" / "seed_overrides");

    EXPECT_EQ(exclusions_file(tree), std::nullopt);  // broken link
    EXPECT_EQ(post_build_file(tree), dir.path() / "config/post_build.sql");
    EXPECT_EQ(preflight_file(tree), dir.path() / "config/preflight.sql");
    EXPECT_EQ(seed_overrides_dir(tree), dir.path() / "tests/seed_overrides");

    // A relative tree path keeps its spelling: "schema" gives "config/preflight.sql" and
    // "./schema" keeps the "./".
    in_directory(dir.path(), [&] {
        EXPECT_EQ(preflight_file("schema"), fs::path("config/preflight.sql"));
        EXPECT_EQ(preflight_file("./schema"), fs::path("./config/preflight.sql"));
    });
}

}  // namespace
}  // namespace kelm
