// Which files tovn formats, in which order, and how it reports the ones it
// cannot handle.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/support.hpp"
#include "tovn_support.hpp"

namespace fs = std::filesystem;

namespace kelm::testing {
namespace {

// A file that reads as formatted was visited; one still reading raw was not.
const std::string raw = "SELECT 1;\n";
const std::string formatted = "select 1;\n";

TEST(TovnTree, FormatsExactlyTheSqlFilesFollowingDirectoryLinksOnce) {
    TempDir dir;
    fs::path root = dir.path() / "export";
    // Each of these ends in a lower-case ".sql", including a hidden file and a double extension.
    for (const char* name : {"public/tables/a.sql", "public/tables/c.tar.sql", "public/.hidden.sql",
                             "other/schema.sql", "real/v.sql"}) {
        dir.write(fs::path("export") / name, raw);
    }
    // Not SQL files by this test's rule: an upper-case extension, a file named just ".sql", which
    // has no extension of its own, a ".bak" ending, and plain names.
    for (const char* name : {"public/tables/b.SQL", "public/tables/.sql", "public/tables/d.sql.bak",
                             "public/README", "public/notes.txt"}) {
        dir.write(fs::path("export") / name, raw);
    }
    // A directory named like a file is entered, not read.
    dir.write("export/public/dir.sql/inner.sql", raw);
    // A link back to an ancestor must not loop; a linked directory is
    // entered once; a linked file is formatted through the link.
    fs::create_directory_symlink("..", root / "public" / "loop");
    // The real directory is reachable both directly and through this link; its file must come out
    // formatted with no error about the second path.
    fs::create_directory_symlink(root / "real", root / "public" / "linked");
    dir.write("outside/target.sql", raw);
    // The link points outside the root, so formatting through it rewrites a file the tree does not
    // hold.
    fs::create_symlink(dir.path() / "outside" / "target.sql", root / "public" / "link.sql");

    ProgramResult r = run_tovn(root);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An empty stderr also means the ".." loop was not reported as an error.
    EXPECT_EQ(r.err, "");
    for (const char* name : {"public/tables/a.sql", "public/tables/c.tar.sql", "public/.hidden.sql",
                             "other/schema.sql", "real/v.sql", "public/dir.sql/inner.sql"}) {
        EXPECT_EQ(read_file(root / name), formatted) << name;
    }
    for (const char* name : {"public/tables/b.SQL", "public/tables/.sql", "public/tables/d.sql.bak",
                             "public/README", "public/notes.txt"}) {
        EXPECT_EQ(read_file(root / name), raw) << name;
    }
    // The link stays a link: its target is rewritten instead of the link being replaced by a file.
    EXPECT_TRUE(fs::is_symlink(root / "public" / "link.sql"));
    EXPECT_EQ(read_file(dir.path() / "outside" / "target.sql"), formatted);
}

TEST(TovnTree, ReplacesChangedFilesWholeAndLeavesUnchangedFilesUntouched) {
    TempDir dir;
    // Longer, shorter and same-length results: the old text must not show
    // through behind a shorter new one.
    fs::path grows = dir.write("s/grows.sql", "SELECT 1;");
    // 24 bytes shrink to 10; if written in place without truncating, bytes 10 onward of the old
    // text would remain.
    fs::path shrinks = dir.write("s/shrinks.sql", "SELECT 1;   \r\n\r\n\r\n   \r\n");
    fs::path changed = dir.write("s/changed.sql", raw);
    fs::path unchanged = dir.write("s/unchanged.sql", formatted);
    // A mode other than the usual default, so that keeping the old file's mode is observable.
    ASSERT_EQ(::chmod(changed.c_str(), 0640), 0);
    // Read-only and dated a day back, so any write or replacement shows in its modification time.
    ASSERT_EQ(::chmod(unchanged.c_str(), 0444), 0);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(unchanged, long_ago);
    struct stat before {};
    // The inode before the run shows whether the file was replaced or rewritten in place.
    ASSERT_EQ(::stat(changed.c_str(), &before), 0);

    ProgramResult r = run_tovn(dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(grows), formatted);
    EXPECT_EQ(read_file(shrinks), formatted);
    EXPECT_EQ(read_file(changed), formatted);
    struct stat after {};
    ASSERT_EQ(::stat(changed.c_str(), &after), 0);
    // A new file renamed over the old one, with the old one's permissions,
    // and no temporary file left behind.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the file
    // type bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // Exactly the four files written; a temporary file left in the directory would make five.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "s"), fs::directory_iterator()), 4);
    EXPECT_EQ(fs::last_write_time(unchanged), long_ago);  // never written
}

// A run killed while it writes leaves each file with its old text or its new
// one, never the new text followed by the old tail.
TEST(TovnTree, AKilledRunLeavesEveryFileWhole) {
    TempDir dir;
    std::string old_text, new_text;
    // Each old line is 4 bytes longer than its new form ("   \r\n" against "\n"), so an old file
    // is 8000 bytes longer than a new one.
    for (int i = 0; i < 2000; ++i) {
        old_text += "SELECT " + std::to_string(i) + " AS \"Column\";   \r\n";
        new_text += "select " + std::to_string(i) + " as \"Column\";\n";
    }
    constexpr int files = 400;
    std::vector<fs::path> paths;
    for (int i = 0; i < files; ++i) {
        // Names f1000 to f1399 keep their lexical and numeric order the same.
        paths.push_back(dir.write("t/f" + std::to_string(1000 + i) + ".sql", old_text));
    }
    const std::string tovn = (bin_dir() / "tovn").string();
    // fork and execl are used so the test can watch the child and kill it mid-run, which a call
    // that waits for the child cannot do.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(tovn.c_str(), tovn.c_str(), "-d", dir.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Killed as soon as the first file has changed; should tovn finish
    // before it is seen, the files are still checked.
    int status = 0;
    // Polls without blocking; the loop ends when tovn exits by itself or right after the kill.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // A size different from the old text's means this file has new content; the new text is
        // shorter, so the difference shows.
        if (fs::file_size(paths.front()) != old_text.size()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    int old_count = 0, new_count = 0;
    for (const fs::path& p : paths) {
        std::string text = read_file(p);
        // Each file must be wholly old or wholly new; a torn file would differ from both.
        EXPECT_TRUE(text == old_text || text == new_text) << p << " is torn (" << text.size() << " bytes)";
        (text == old_text ? old_count : new_count) += 1;
    }
    // At least the file seen changed before the kill must be new.
    EXPECT_GE(new_count, 1);
    // The count left old goes into the test report as a property, not an assertion.
    RecordProperty("files_left_old", old_count);
}

TEST(TovnTree, NamesEveryFileItCannotHandleInPathOrderAndFormatsTheRest) {
    TempDir dir;
    // Sorted component by component: a/b.sql before a-b.sql.
    dir.write("a-b.sql", "SELECT 'unterminated;\n");
    // In plain byte order '-' (0x2D) sorts before '/' (0x2F), so a flat string sort would put
    // a-b.sql first.
    dir.write("a/b.sql", "SELECT $$ never closed\n");
    dir.write("a/c.sql", raw);
    dir.write("m.sql", std::string("SELECT 1;\nSELECT\0 2;\n", 21));
    dir.write("n.sql", "SELECT 1; /* open\n\n");
    dir.write("z.sql", raw);
    // A dangling link: reading it fails with "No such file or directory".
    fs::create_symlink(dir.path() / "missing.sql", dir.path() / "dangling.sql");
    // A FIFO named .sql must be reported as not a regular file; reading it with no writer would
    // block.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.sql").c_str(), 0600), 0);

    ProgramResult r = run_tovn(dir.path());
    // Exit code 1 when any file fails, while the readable ones are still formatted.
    EXPECT_EQ(r.exit_code, 1);
    const std::string d = dir.path().string();
    // Errors come in path order; each scan error gives the line and the text from where the bad
    // token starts to the end of the file.
    EXPECT_EQ(r.err,
              "tovn: cannot scan " + d + "/a/b.sql (line 1): unterminated dollar-quoted string at or near \"$$ never closed\n\"\n"
              "tovn: cannot scan " + d + "/a-b.sql (line 1): unterminated quoted string at or near \"'unterminated;\n\"\n"
              "tovn: cannot read " + d + "/dangling.sql: No such file or directory (os error 2)\n"
              "tovn: cannot read " + d + "/fifo.sql: not a regular file\n"
              "tovn: cannot scan " + d + "/m.sql (line 2): the file holds a NUL byte\n"
              "tovn: cannot scan " + d + "/n.sql (line 1): unterminated /* comment at or near \"/* open\n\n\"\n");
    EXPECT_EQ(read_file(dir.path() / "a/c.sql"), formatted);
    EXPECT_EQ(read_file(dir.path() / "z.sql"), formatted);
    // A file that fails to scan is left exactly as it was.
    EXPECT_EQ(read_file(dir.path() / "a-b.sql"), "SELECT 'unterminated;\n");
}

TEST(TovnTree, UnreadableAndUnwritableFilesAndDirectoriesAreNamed) {
    // Root bypasses these permission bits, so the expected errors would not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    TempDir dir;
    fs::path secret = dir.write("secret.sql", raw);
    fs::path closed = dir.path() / "closed";
    dir.write("closed/x.sql", raw);
    dir.write("open.sql", raw);
    fs::path readonly = dir.write("readonly.sql", raw);
    ASSERT_EQ(::chmod(readonly.c_str(), 0444), 0);
    // Mode 0 makes secret.sql unreadable and the closed directory unlistable.
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);

    ProgramResult r = run_tovn(dir.path());
    ::chmod(closed.c_str(), 0700);
    // closed is made accessible again before any check, so the temporary directory's contents can
    // still be removed afterwards.
    EXPECT_EQ(r.exit_code, 1);
    // Errors follow path order, closed before readonly.sql before secret.sql, with the directory's
    // listing error reported at its place; open.sql in between formats fine.
    EXPECT_EQ(r.err, "tovn: cannot list directory " + closed.string() + ": Permission denied (os error 13)\n"
                     "tovn: cannot write " + readonly.string() + ": Permission denied (os error 13)\n"
                     "tovn: cannot read " + secret.string() + ": Permission denied (os error 13)\n");
    // A file that cannot be written keeps its raw text.
    EXPECT_EQ(read_file(readonly), raw);
    EXPECT_EQ(read_file(dir.path() / "open.sql"), formatted);
}

TEST(TovnCommandLine, VersionUsageAndMissingDirectory) {
    const std::string tovn = (bin_dir() / "tovn").string();
    ProgramResult version = run_program({tovn, "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version line must match exactly, with its trailing newline.
    EXPECT_EQ(version.out, "tovn 0.13.0\n");

    // No arguments, -d with no value, -d given twice and an unknown option each end with exit code
    // 2 and the usage line.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {tovn}, {tovn, "-d"}, {tovn, "-d", "a", "-d", "b"}, {tovn, "--frobnicate"}}) {
        ProgramResult usage = run_program(argv);
        // The argument count tells which command line failed.
        EXPECT_EQ(usage.exit_code, 2) << argv.size();
        EXPECT_NE(usage.err.find("usage: tovn -d DIR"), std::string::npos);
    }

    TempDir dir;
    // A missing directory is a well-formed command line, so the exit code is 1, not the usage code
    // 2.
    ProgramResult missing = run_tovn(dir.path() / "nowhere");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "tovn: cannot read directory " + (dir.path() / "nowhere").string() +
                               ": No such file or directory (os error 2)\n");
    fs::path file = dir.write("file.sql", raw);
    // A file given as the directory is refused without being formatted.
    ProgramResult not_dir = run_tovn(file);
    EXPECT_EQ(not_dir.exit_code, 1);
    EXPECT_EQ(not_dir.err, "tovn: cannot read directory " + file.string() + ": not a directory\n");
    EXPECT_EQ(read_file(file), raw);
}

}  // namespace
}  // namespace kelm::testing
