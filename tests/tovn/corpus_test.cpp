// Over varied SQL, formatting is idempotent and never changes the parse tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/support.hpp"
#include "tovn_support.hpp"

namespace fs = std::filesystem;

namespace kelm::testing {
namespace {

// Object definitions in the shapes a schema tree holds, written the way people
// write them: upper case, mixed case, literals and bodies with blanks at line
// ends, comments, grants.
const std::map<std::string, std::string> hand_corpus = {
    {"sales/schema.sql", "CREATE SCHEMA IF NOT EXISTS Sales AUTHORIZATION Admin;   \n"
                         "COMMENT ON SCHEMA Sales IS 'Sales DATA';\n"},
    {"sales/types/status.sql", "CREATE TYPE Sales.Status AS ENUM ('New', 'Shipped', 'CANCELLED');\n"},
    {"sales/domains/positive.sql", "CREATE DOMAIN Sales.Positive AS NUMERIC(12, 2)\n"
                                   "    CONSTRAINT Positive_Check CHECK (VALUE > 0);\n"},
    {"sales/sequences/order_seq.sql", "CREATE SEQUENCE Sales.Order_Seq START WITH 100 INCREMENT BY 5;\n"},
    {"sales/tables/orders.sql",
     "CREATE TABLE Sales.\"Orders\" (\n"
     "    Id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,   \n"
     "    Placed_At TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT now(),\n"
     "    Note TEXT DEFAULT 'Multi-line   \n"
     "note with trailing blanks   ',\n"
     "    Status Sales.Status NOT NULL DEFAULT 'New',\n"
     "    \"CamelCase\" INT,\n"
     "    Ärger TEXT COLLATE \"C\",\n"
     "    Extra JSONB DEFAULT '{\"Key\": \"Value\"}',\n"
     "    CONSTRAINT Orders_Note_Check CHECK (Note <> E'bad\\nVALUE\\'s')\n"
     ");\n"
     "COMMENT ON TABLE Sales.\"Orders\" IS 'Orders, with ''quotes''  \n"
     "and a second line';\n"
     "COMMENT ON COLUMN Sales.\"Orders\".Note IS U&'Caf\\00E9 NOTE';\n"},
    {"sales/indexes/orders_placed_idx.sql",
     "CREATE INDEX Orders_Placed_Idx ON Sales.\"Orders\" USING BTREE (Placed_At DESC NULLS LAST)\n"
     "    WHERE Status <> 'CANCELLED';\n"},
    {"sales/functions/total.sql",
     "-- Sum of an order's lines.   \n"
     "CREATE FUNCTION Sales.Total(P_Id BIGINT) RETURNS NUMERIC\n"
     "    LANGUAGE PLPGSQL STABLE SECURITY DEFINER\n"
     "    SET search_path = Sales, Pg_Temp\n"
     "AS $Body$\n"
     "DECLARE\n"
     "    Result NUMERIC;   \n"
     "BEGIN\n"
     "    SELECT SUM(Amount) INTO Result FROM Sales.Lines WHERE Order_Id = P_Id;  \n"
     "    RETURN Result; -- Trailing Comment   \n"
     "END\n"
     "$Body$;\n"},
    {"sales/functions/label.sql",
     "CREATE FUNCTION Sales.Label(A INT) RETURNS TEXT LANGUAGE SQL IMMUTABLE RETURN 'Label ' || A;\n"
     "CREATE FUNCTION Sales.Next(A INT) RETURNS INT LANGUAGE SQL BEGIN ATOMIC SELECT A + 1; END;\n"
     "CREATE FUNCTION Sales.Old(TEXT) RETURNS TEXT AS 'SELECT UPPER($1)  \n' LANGUAGE SQL;\n"},
    {"sales/procedures/archive.sql",
     "CREATE PROCEDURE Sales.Archive(Cutoff DATE)\nLANGUAGE PLPGSQL\nAS $$\nBEGIN\n"
     "  DELETE FROM Sales.\"Orders\" WHERE Placed_At < Cutoff;\t\nEND;\n$$;\n"},
    {"sales/views/open_orders.sql",
     "/* Orders not yet shipped.  \n   Used by REPORTS. */\n"
     "CREATE VIEW Sales.Open_Orders AS\n"
     "    SELECT O.Id, O.Placed_At, O.\"CamelCase\" FROM Sales.\"Orders\" O\n"
     "    WHERE O.Status = 'New'::Sales.Status AND O.Note LIKE '%A  %' ESCAPE '\\';\n"},
    {"sales/materialized_views/daily.sql",
     "CREATE MATERIALIZED VIEW Sales.Daily AS\n"
     "SELECT DATE_TRUNC('DAY', Placed_At) AS Day, COUNT(*) AS N FROM Sales.\"Orders\" GROUP BY 1\n"
     "WITH NO DATA;\n"},
    {"sales/triggers/orders_audit.sql",
     "CREATE TRIGGER Orders_Audit AFTER INSERT OR UPDATE OF Status ON Sales.\"Orders\"\n"
     "    FOR EACH ROW WHEN (NEW.Status IS DISTINCT FROM OLD.Status) EXECUTE FUNCTION Sales.Audit();\n"},
    {"sales/policies/own_rows.sql",
     "CREATE POLICY Own_Rows ON Sales.\"Orders\" AS PERMISSIVE FOR SELECT TO Reporting\n"
     "    USING (Note = CURRENT_USER);\n"},
    {"sales/default_privileges.sql",
     "ALTER DEFAULT PRIVILEGES FOR ROLE Admin IN SCHEMA Sales GRANT SELECT ON TABLES TO Reporting;\n"
     "GRANT SELECT, INSERT ON TABLE Sales.\"Orders\" TO Reporting WITH GRANT OPTION;\n"
     "REVOKE ALL ON FUNCTION Sales.Total(BIGINT) FROM PUBLIC;\n"
     "GRANT USAGE ON SCHEMA Sales TO \"Mixed Role\";\n"},
    {"sales/settings.sql", "ALTER DATABASE CURRENT SET Work_Mem = '64MB';\nSET TIME ZONE 'Europe/Berlin';\n"},
    {"sales/misc.sql",
     "SELECT U&'\\0041BC', U&\"D\\0061T\", B'1010', X'FF', 'a'\n   'continued', $1, 1E10, -0.5::REAL;\n"
     "DO $$ BEGIN RAISE NOTICE 'Hi   %', 'There  '; END $$;\n"
     "CREATE AGGREGATE Sales.Sum2(INT) (SFUNC = INT4PL, STYPE = INT, INITCOND = '0');\n"
     "CREATE OPERATOR Sales.=== (LEFTARG = INT, RIGHTARG = INT, FUNCTION = INT4EQ);\n"
     "CREATE CAST (TEXT AS Sales.Status) WITH INOUT AS IMPLICIT;\n"
     "CREATE STATISTICS Sales.S1 (DEPENDENCIES) ON Id, Status FROM Sales.\"Orders\";\n"},
};

// Every file of a tree, by path relative to the root.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path relative to the root, so snapshots taken before and after a run line up file
    // by file, and two snapshots compare equal only if they hold the same paths with the same
    // bytes.
    std::map<std::string, std::string> files;
    // With default options, recursive_directory_iterator does not descend into symlinked
    // directories, so no file is listed twice through a link.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories give no entry of their own, so an empty directory leaves no trace in a
        // snapshot.
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
}

// psql meta-command lines (extension scripts start with one) are not SQL.
std::string without_meta_commands(const std::string& text) {
    // A line starting with a backslash is emptied, but its newline is kept, so the SQL after it
    // stays on the same line numbers; e.g. "\\echo x\nselect 1;\n" becomes "\nselect 1;\n".
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        // The empty check comes first, so line[0] is never read on an empty line.
        if (line.empty() || line[0] != '\\') {
            out += line;
        }
        // A newline goes after every line, the last one too, so text without a final newline gains
        // one; before and after texts both pass through here, so this does not skew the
        // comparison.
        out += '\n';
    }
    return out;
}

// Formats the tree twice; the second run must change nothing, and every file
// that parsed before must parse to the same tree after. Returns how many files
// the first run changed.
std::size_t check_formatting_keeps_meaning(const fs::path& root) {
    // The original texts are captured first, and the second run is judged against the files the
    // first run left on disk, so idempotence is checked on real output.
    auto before = snapshot(root);
    ProgramResult first = run_tovn(root);
    // EXPECT rather than ASSERT, so that a failing run still lets the per-file checks below report
    // what they find.
    EXPECT_EQ(first.exit_code, 0) << first.err;
    auto after = snapshot(root);
    ProgramResult second = run_tovn(root);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(snapshot(root) == after) << "a second run changed something";

    // changed counts files whose text the first run altered; compared counts files whose original
    // text parsed, whose trees were therefore checked.
    std::size_t changed = 0, compared = 0;
    for (const auto& [path, text] : before) {
        // at() throws when the path is missing from the second snapshot, so a file the run removed
        // or renamed ends the test with an exception.
        const std::string& result = after.at(path);
        changed += result != text;
        // A file whose original text does not parse is left out of the tree check, but it still
        // counts toward changed and toward the final-newline check.
        auto tree = parse_tree_without_offsets(without_meta_commands(text));
        if (tree) {
            ++compared;
            // Both sides are optionals, so a result that no longer parses yields nullopt and fails
            // against the engaged original tree.
            EXPECT_EQ(parse_tree_without_offsets(without_meta_commands(result)), tree) << path;
        }
        EXPECT_TRUE(result.empty() || result.back() == '\n') << path;
    }
    // More than half of the files must parse; e.g. with 16 files, 16 / 2 is 8, so at least 9 must
    // parse.
    EXPECT_GT(compared, before.size() / 2) << "too few files parse for the check to mean much";
    return changed;
}

// Every entry holds upper-case words outside its literals, so the first run is expected to change
// every file.
TEST(TovnCorpus, HandWrittenDefinitionsKeepTheirParseTrees) {
    TempDir dir;
    for (const auto& [path, text] : hand_corpus) {
        dir.write(path, text);
    }
    EXPECT_EQ(check_formatting_keeps_meaning(dir.path()), hand_corpus.size());
}

TEST(TovnCorpus, CarriageReturnsAndTrailingBlanksInsideLiteralsSurvive) {
    // The same definitions with every line ending "  \r\n", inside literals
    // and bodies too: those must come through byte for byte.
    TempDir dir;
    for (const auto& [path, text] : hand_corpus) {
        std::string crlf;
        // Each '\n' becomes "  \r\n" and every other byte is copied as is; e.g. "A;\nB" becomes
        // "A;  \r\nB".
        for (char c : text) {
            crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);
        }
        dir.write(path, crlf);
    }
    // The changed count goes unchecked here; the byte checks below are what matter.
    check_formatting_keeps_meaning(dir.path());
    std::string total = read_file(dir.path() / "sales/functions/total.sql");
    // The text right after the opening $Body$ is already body, so the added "  \r\n" there and
    // after DECLARE must survive, while the keyword AS before it is folded to "as".
    EXPECT_NE(total.find("as $Body$  \r\nDECLARE  \r\n"), std::string::npos) << total;
    // The leading line comment lies outside any body, so it loses both its own three blanks and
    // the two added ones, plus the carriage return, and the next CREATE is folded.
    EXPECT_NE(total.find("-- Sum of an order's lines.\ncreate"), std::string::npos) << total;
}

// The server's catalog and extension scripts: thousands of real statements,
// upper and lower case, functions, views, comments. Dealt out in shards so
// that ctest -j runs them side by side.
constexpr std::size_t kShards = 4;

// The parameter is the shard index, from 0 to kShards - 1.
class PostgresqlsOwnScripts : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PostgresqlsOwnScripts, KeepTheirParseTrees) {
    const fs::path share = "/usr/share/postgresql/15";
    // The test is skipped unless the extension directory exists under this fixed install path.
    if (!fs::is_directory(share / "extension")) {
        GTEST_SKIP() << share << " is not installed";
    }
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::recursive_directory_iterator(share)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql") {
            scripts.push_back(entry.path());
        }
    }
    // Sorting gives every shard the same order whatever order the iterator yields, so the shards
    // split the scripts with no overlap or gap.
    std::sort(scripts.begin(), scripts.end());
    TempDir dir;
    // Round-robin deal: shard k takes indices k, k + kShards, k + 2 * kShards and so on; e.g.
    // shard 1 of 4 takes 1, 5, 9.
    for (std::size_t i = GetParam(); i < scripts.size(); i += kShards) {
        // The relative path is kept, so scripts of the same name in different subdirectories do
        // not collide.
        fs::path target = dir.path() / fs::relative(scripts[i], share);
        fs::create_directories(target.parent_path());
        fs::copy_file(scripts[i], target);
    }
    // Each shard must see real formatting: more than 100 / 4 = 25 of its files changed.
    EXPECT_GT(check_formatting_keeps_meaning(dir.path()), 100u / kShards);
}

// The range end is exclusive, so the parameters are 0 through kShards - 1.
INSTANTIATE_TEST_SUITE_P(TovnCorpus, PostgresqlsOwnScripts, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace kelm::testing
