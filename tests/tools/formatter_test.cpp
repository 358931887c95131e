#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "tools/formatter.hpp"
#include "tools/helper_tools.hpp"
#include "tools_support.hpp"

namespace kelm {
namespace {
namespace fs = std::filesystem;
using testing::nul_records;
using testing::read_file;
using testing::run_program;
using testing::TempDir;
using testing::write_script;

// Runs `format_dir` and returns the messages of the error it throws, outermost context first, as
// the expectations below show.
std::vector<std::string> format_failure(const SqlFormatter& formatter, const fs::path& dir) {
    return testing::error_chain([&] { formatter.format_dir(dir); });
}

// Makes each path relative to `base` and sorts the strings, so comparisons do not depend on the
// order in which directories are walked.
std::vector<std::string> relative_sorted(std::vector<fs::path> paths, const fs::path& base) {
    std::vector<std::string> out;
    for (auto& p : paths) out.push_back(p.lexically_relative(base).native());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CollectSqlFiles, ExtensionExactlySqlLinksFollowed) {
    TempDir dir;
    const auto root = dir.path() / "export";
    // Only names whose extension is exactly lowercase `.sql` are expected back. A dotfile named
    // `.sql` has no extension under `std::filesystem`, so it is left out. `x.sql` becomes a
    // directory: it is searched but not listed itself.
    for (const char* name : {"a.sql", "b.SQL", ".sql", "a.tar.sql", "README", "notes.txt", "sql", "x.sqlx",
                             "sub/c.sql", "sub/deeper/d.sql", "x.sql/inside.sql", "other/e.sql"}) {
        dir.write("export/" + std::string(name), "select 1;\n");
    }
    // A symlinked directory is followed, so `e.sql` is reported twice: as `other/e.sql` and as
    // `linked_dir/e.sql`.
    fs::create_directory_symlink(root / "other", root / "linked_dir");
    fs::create_symlink(root / "a.sql", root / "link.sql");
    // A dangling link with a `.sql` name is still collected, since selection goes by name and not
    // by target.
    fs::create_symlink(root / "nowhere", root / "dangling.sql");

    // The preexisting entry shows that `collect_sql_files` appends to the vector rather than
    // clearing it.
    std::vector<fs::path> found = {"kept"};
    collect_sql_files(root, found);
    EXPECT_EQ(found.front(), "kept");
    found.erase(found.begin());
    EXPECT_EQ(relative_sorted(found, root),
              (std::vector<std::string>{"a.sql", "a.tar.sql", "dangling.sql", "link.sql", "linked_dir/e.sql",
                                        "other/e.sql", "sub/c.sql", "sub/deeper/d.sql", "x.sql/inside.sql"}));

    // A missing root and a root that is a regular file both add nothing, and neither throws.
    std::vector<fs::path> none;
    collect_sql_files(dir.path() / "missing", none);
    collect_sql_files(root / "a.sql", none);  // a file, not a directory
    EXPECT_TRUE(none.empty());
}

// The expected order needs components compared one by one. `d/a/b.sql` precedes `d/a-b.sql`
// because component `a` is a prefix of `a-b.sql`. A whole-string compare would put `-` (0x2D)
// before `/` (0x2F). `A` (0x41) precedes `a` (0x61), and the non-ASCII name, whose first byte is
// above 0x7F, sorts after `z`.
TEST(PathLess, ComponentByComponentBytewise) {
    const std::vector<fs::path> sorted = {
        "d/A.sql", "d/a/b.sql", "d/a-b.sql", "d/a.sql", "d/ab.sql", "d/z.sql", "d/\xc3\xa9.sql",
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j) {
            // Checking every ordered pair, including each path against itself, shows the relation
            // is irreflexive and agrees with the list order in both directions.
            EXPECT_EQ(path_less(sorted[i], sorted[j]), i < j) << sorted[i] << " vs " << sorted[j];
        }
    }
}

// A default `FormatConfig` selects the tovn backend with binary `tovn`. Choosing `Pgformatter`
// defaults the binary to `pg_format`, and `config.path` overrides it. `description()` escapes
// quotes, but `binary()` returns the path unescaped.
TEST(MakeFormatter, BackendAndProgramFromTheFormatSection) {
    FormatConfig config;
    auto tovn = make_formatter(config);
    EXPECT_EQ(tovn->description(), "TovnFormatter { binary: \"tovn\" }");
    EXPECT_EQ(tovn->binary(), "tovn");
    config.formatter = FormatterKind::Pgformatter;
    auto pg = make_formatter(config);
    EXPECT_EQ(pg->description(), "PgFormatter { binary: \"pg_format\" }");
    config.path = "/opt/pg \"format\"";
    EXPECT_EQ(make_formatter(config)->description(), "PgFormatter { binary: \"/opt/pg \\\"format\\\"\" }");
    EXPECT_EQ(make_formatter(config)->binary(), "/opt/pg \"format\"");

    // The exporter field of `HelperTools` defaults to `quarl` when only the formatter is given.
    HelperTools tools{.formatter = make_formatter(FormatConfig{})};
    EXPECT_EQ(tools.exporter, "quarl");
}

// A tree as an exporter would write it, with unformatted SQL.
struct ExportTree {
    // Declared first, so it is constructed before the members below that write into it.
    TempDir dir;
    // The root name holds a semicolon and both quote kinds, so any shell interpretation of paths
    // would break the calls.
    fs::path root = dir.path() / "export; it's \"x\"";
    fs::path a = dir.write("export; it's \"x\"/public/tables/a.sql", "CREATE TABLE a (id int PRIMARY KEY, name text);\n");
    fs::path b = dir.write("export; it's \"x\"/public/tables/b.sql", "select id,name from a where id=1;\n");
    // The space in `v b.sql` must reach the program as part of one argument.
    fs::path v = dir.write("export; it's \"x\"/public/views/v b.sql", "create view v as select  1  as one;\n");
    // The README and the notes file hold unformatted SQL but lack a `.sql` extension. Tests check
    // that they stay untouched.
    fs::path readme = dir.write("export; it's \"x\"/README", "select   1;\n");
    fs::path notes = dir.write("export; it's \"x\"/public/notes.txt", "select   1;\n");
};

// The wrapper logs its arguments and then execs the real pg_format, so the logged calls and the
// rewritten bytes both come from a real run.
TEST(PgFormatter, RunsRealPgFormatPerFileInPathOrder) {
    ExportTree tree;
    // A wrapper that logs each argument and hands over to the real pg_format.
    const auto log = tree.dir.path() / "calls";
    const auto wrapper =
        write_script(tree.dir, "bin/pg_format", "printf '%s\\0' \"$@\" >> '" + log.native() + "'\nexec /usr/bin/pg_format \"$@\"\n");
    ASSERT_TRUE(fs::exists("/usr/bin/pg_format")) << "pg_format (pgformatter) is a build dependency";

    // The expected text is pg_format's standard output on each file. `ASSERT_NE` makes sure
    // formatting actually changes the file, so the later equality checks are not vacuous.
    std::vector<std::string> expected;
    for (const auto& f : {tree.a, tree.b, tree.v}) {
        auto r = run_program({"/usr/bin/pg_format", f.native()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_NE(r.out, read_file(f));
        expected.push_back(r.out);
    }

    // Per the log check below, there is one call per file in path order: `tables/a`, `tables/b`,
    // then `views/v b`. Each call gets only the file's path.
    PgFormatter(wrapper).format_dir(tree.root);

    EXPECT_EQ(nul_records(read_file(log)),
              (std::vector<std::string>{tree.a.native(), tree.b.native(), tree.v.native()}));
    EXPECT_EQ(read_file(tree.a), expected[0]);
    EXPECT_EQ(read_file(tree.b), expected[1]);
    EXPECT_EQ(read_file(tree.v), expected[2]);
    EXPECT_EQ(read_file(tree.readme), "select   1;\n");
    EXPECT_EQ(read_file(tree.notes), "select   1;\n");

    // Formatting is stable: a second pass leaves every file as it is.
    PgFormatter("pg_format").format_dir(tree.root);
    // This second pass resolves `pg_format` by name through PATH rather than through the logging
    // wrapper.
    EXPECT_EQ(read_file(tree.a), expected[0]);
}

// The predicate returns true for files to skip. Here `b.sql` is skipped and must neither appear in
// the log nor be rewritten.
TEST(PgFormatter, FilesLeftAloneAreNeitherPassedNorRewritten) {
    ExportTree tree;
    const auto log = tree.dir.path() / "calls";
    const auto logs = write_script(tree.dir, "bin/fmt", "printf '%s\\0' \"$@\" >> '" + log.native() + "'\necho formatted\n");
    PgFormatter(logs).format_dir_except(tree.root, [&](const fs::path& file) { return file == tree.b; });
    EXPECT_EQ(nul_records(read_file(log)), (std::vector<std::string>{tree.a.native(), tree.v.native()}));
    EXPECT_EQ(read_file(tree.a), "formatted\n");
    EXPECT_EQ(read_file(tree.b), "select id,name from a where id=1;\n");

    // A backend that formats the whole tree in one run formats it all.
    const auto tovn = write_script(tree.dir, "bin/tovn", "printf '%s\\0' \"$@\" >> '" + log.native() + "'\n");
    fs::remove(log);
    // The predicate excludes every file, yet tovn still runs once with `-d` on the root. This
    // backend does not apply the predicate per file.
    TovnFormatter(tovn).format_dir_except(tree.root, [](const fs::path&) { return true; });
    EXPECT_EQ(nul_records(read_file(log)), (std::vector<std::string>{"-d", tree.root.native()}));
}

TEST(PgFormatter, AFailingRunNamesTheFileAndStops) {
    ExportTree tree;
    // The script fails only when its first argument ends in `/b.sql`. It writes a line and a blank
    // line to standard error.
    const auto fails_on_b = write_script(tree.dir, "bin/fmt",
                                         "case \"$1\" in\n"
                                         "  */b.sql) printf 'syntax trouble\\n\\n' >&2; exit 1;;\n"
                                         "  *) echo formatted;;\n"
                                         "esac\n");
    // The single-message chain names the program, the exit status and the failing file, then gives
    // standard error with its trailing blank line trimmed.
    EXPECT_EQ(format_failure(PgFormatter(fails_on_b), tree.root),
              (std::vector<std::string>{fails_on_b.native() + " exited unsuccessfully (exit status: 1) on " +
                                        tree.b.native() + ":\nsyntax trouble"}));
    // `a.sql` precedes `b.sql` in path order and is formatted. `b.sql` keeps its text, and `v
    // b.sql`, which comes after the failure, is not rewritten.
    EXPECT_EQ(read_file(tree.a), "formatted\n");
    EXPECT_EQ(read_file(tree.b), "select id,name from a where id=1;\n");
    EXPECT_EQ(read_file(tree.v), "create view v as select  1  as one;\n");
}

// A tree large enough that several pg_format processes run at once, each
// on a batch of files.
TEST(PgFormatter, ALargeTreeGetsTheSameBytesAndTheFirstFailureInPathOrder) {
    TempDir dir;
    const auto root = dir.path() / "export";
    std::vector<fs::path> files;
    // The files are named `t100` to `t199` but define tables `t0` to `t99`, so file and table
    // numbers differ by 100.
    for (int i = 0; i < 100; ++i) {
        files.push_back(dir.write("export/s/tables/t" + std::to_string(100 + i) + ".sql",
                                  "CREATE TABLE t" + std::to_string(i) + " (id int PRIMARY KEY, n text DEFAULT 'x');\n"));
    }
    // The files differ only in their table's number: pg_format run on one
    // file of each width of number gives every file's bytes.
    std::map<std::size_t, std::string> by_width;  // "t" followed by the number's digits
    // Tables 0 and 10 give one sample each of a one-digit and a two-digit table number. Every
    // other file's output is derived from these two samples.
    for (const int i : {0, 10}) {
        auto r = run_program({"/usr/bin/pg_format", files[i].native()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        by_width[std::to_string(i).size()] = r.out;
    }
    // For example, for table 7 the width-1 sample has its first `t0 ` replaced by `t7 `. For table
    // 42, the width-2 sample has `t10 ` replaced by `t42 `. The trailing space keeps the match on
    // the whole name.
    const auto expected = [&](int i) {
        const std::string number = std::to_string(i);
        std::string text = by_width.at(number.size());
        const std::string sample = number.size() == 1 ? "t0 " : "t10 ";
        text.replace(text.find(sample), sample.size(), "t" + number + " ");
        return text;
    };
    PgFormatter("/usr/bin/pg_format").format_dir(root);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), expected(static_cast<int>(i))) << files[i];

    // Two files fail, in place (`-i`, a batch) as on their own: the error
    // names the earlier one, every file before it has been formatted, and
    // what its batch had rewritten after it is put back.
    const auto fails = write_script(dir, "bin/fmt",
                                    "if [ \"$1\" = -i ]; then\n"
                                    "  shift\n"
                                    "  for f in \"$@\"; do echo formatted > \"$f\"; done\n"
                                    "  for f in \"$@\"; do\n"
                                    "    case \"$f\" in */t140.sql|*/t160.sql) echo \"no $f\" >&2; exit 1;; esac\n"
                                    "  done\n"
                                    "  exit 0\n"
                                    "fi\n"
                                    "case \"$1\" in\n"
                                    "  */t140.sql|*/t160.sql) echo \"no $1\" >&2; exit 1;;\n"
                                    "  *) echo formatted;;\n"
                                    "esac\n");
    // This captures `t141`'s correctly formatted text from the first pass. The failing script's
    // `-i` mode overwrites `t141` along with `t140` before exiting, so this content must come back
    // afterwards.
    const std::string after_failing = read_file(files[41]);
    // Both `t140` and `t160` fail, but the error names `files[40]` (`t140`), the earlier in path
    // order.
    EXPECT_EQ(format_failure(PgFormatter(fails), root),
              (std::vector<std::string>{fails.native() + " exited unsuccessfully (exit status: 1) on " +
                                        files[40].native() + ":\nno " + files[40].native()}));
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(read_file(files[i]), "formatted\n") << files[i];
    EXPECT_EQ(read_file(files[41]), after_failing);
}

// A program that succeeds with no output leaves the `.sql` files empty, while non-SQL files keep
// their text.
TEST(PgFormatter, EmptyOutputEmptiesTheFile) {
    ExportTree tree;
    const auto silent = write_script(tree.dir, "bin/silent", "exit 0\n");
    PgFormatter(silent).format_dir(tree.root);
    EXPECT_EQ(read_file(tree.a), "");
    EXPECT_EQ(read_file(tree.v), "");
    EXPECT_EQ(read_file(tree.readme), "select   1;\n");
}

// A missing program gives a two-message chain, the context and then the OS error, and leaves the
// files untouched.
TEST(PgFormatter, StartAndWriteFailures) {
    ExportTree tree;
    const auto missing = tree.dir.path() / "bin" / "missing";
    EXPECT_EQ(format_failure(PgFormatter(missing), tree.root),
              (std::vector<std::string>{"failed to run " + missing.native() + " (is it installed / on PATH?)",
                                        "No such file or directory (os error 2)"}));
    EXPECT_EQ(read_file(tree.a), "CREATE TABLE a (id int PRIMARY KEY, name text);\n");

    // The formatted text cannot go back where the file was.
    const auto replaces = write_script(tree.dir, "bin/replaces", "rm \"$1\" && mkdir \"$1\" && echo x\n");
    // The script replaces the file with a directory, so writing the output back fails with EISDIR.
    // The context names the file.
    EXPECT_EQ(format_failure(PgFormatter(replaces), tree.root),
              (std::vector<std::string>{"writing formatted " + tree.a.native(), "Is a directory (os error 21)"}));

    // A file that vanished while being formatted is written anew.
    ExportTree again;
    // The script deletes its file and still prints output. That output is written to the path,
    // creating the file again.
    const auto removes = write_script(again.dir, "bin/removes", "rm \"$1\" && echo recreated\n");
    PgFormatter(removes).format_dir(again.root);
    EXPECT_EQ(read_file(again.a), "recreated\n");
    EXPECT_EQ(read_file(again.v), "recreated\n");

    // With no SQL file there is nothing to run, so a missing program is never noticed.
    TempDir empty;
    empty.write("README", "nothing\n");
    // No `.sql` file means no program is started, so the missing program raises no error.
    EXPECT_NO_THROW(PgFormatter(missing).format_dir(empty.path()));
}

// Each run logs `-d` followed by the directory, so the log shows one call per `format_dir`.
TEST(TovnFormatter, OneRunOverTheDirectory) {
    // The real tovn is a separate program; a stand-in records how it is called.
    ExportTree tree;
    const auto log = tree.dir.path() / "calls";
    const auto tovn = write_script(tree.dir, "bin/tovn", "printf '%s\\0' \"$@\" >> '" + log.native() + "'\n");
    TovnFormatter(tovn).format_dir(tree.root);
    EXPECT_EQ(nul_records(read_file(log)), (std::vector<std::string>{"-d", tree.root.native()}));

    TempDir empty;
    // Unlike `PgFormatter`, tovn runs even on a directory with no SQL files, adding a second `-d`
    // pair to the log.
    TovnFormatter(tovn).format_dir(empty.path());
    EXPECT_EQ(nul_records(read_file(log)),
              (std::vector<std::string>{"-d", tree.root.native(), "-d", empty.path().native()}));
}

TEST(TovnFormatter, FailuresReadAsRunTool) {
    TempDir dir;
    const auto failing = write_script(dir, "bin/tovn", "echo 'cannot parse x.sql' >&2\nexit 4\n");
    EXPECT_EQ(format_failure(TovnFormatter(failing), dir.path()),
              (std::vector<std::string>{failing.native() + " exited unsuccessfully (exit status: 4):\ncannot parse x.sql"}));
    // A bare name is looked up through PATH, and the lookup failure gives the same two-message
    // chain as a missing path.
    EXPECT_EQ(format_failure(TovnFormatter("kelm-test-no-such-tovn"), dir.path()),
              (std::vector<std::string>{"failed to run kelm-test-no-such-tovn (is it installed / on PATH?)",
                                        "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

// Uses the tovn built in this tree, and skips the test if it is absent. The first run must change
// the file, and the second must leave that result byte for byte.
TEST(TovnFormatter, RealTovnWhenBuilt) {
    const auto tovn = testing::bin_dir() / "tovn";
    if (!std::filesystem::exists(tovn)) GTEST_SKIP() << "tovn is not built in this tree";
    testing::TempDir dir;
    const auto file = dir.write("export/public/tables/a.sql", "CREATE TABLE a (id int PRIMARY KEY, name text);\n");
    TovnFormatter formatter(tovn);
    formatter.format_dir(dir.path() / "export");
    const std::string once = testing::read_file(file);
    EXPECT_NE(once, "CREATE TABLE a (id int PRIMARY KEY, name text);\n");
    formatter.format_dir(dir.path() / "export");
    EXPECT_EQ(testing::read_file(file), once);
}

}  // namespace
}  // namespace kelm
