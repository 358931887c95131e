// `kelm seed` end to end: the binary against the scratch cluster, with a
// repository in the exporter's layout beside its seeds directory.

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Shoppers is keyed by id and has a unique email, which is the column the Orders seed file uses to
// look shoppers up.
const char* const kShoppers = R"(create table "Shop Data"."Shoppers" (
	"id" integer not null,
	"email" "text" not null,
	"name" "text",
	constraint "Shoppers_email_key" unique ("email"),
	constraint "Shoppers_pkey" primary key ("id")
);
)";
// Orders declares customer_id but not its foreign key, which lives in a file of its own below, as
// the repository's layout splits them.
const char* const kOrders = R"(create table "Shop Data"."Orders" (
	"id" integer not null,
	"customer_id" integer not null,
	"note" "text",
	constraint "Orders_pkey" primary key ("id")
);
)";
// The foreign key from Orders.customer_id to Shoppers.id is what makes Orders load after Shoppers
// and what an email lookup on customer_id resolves through.
const char* const kOrdersFk = R"(alter table		"Shop Data"."Orders"
	add constraint	"Orders_customer_id_fkey" foreign key ("customer_id") references "Shop Data"."Shoppers"("id");
)";
// tags is in lower case and references nothing, so it loads in the first pass next to Shoppers.
const char* const kTags = R"(create table "Shop Data"."tags" (
	"label" "text" not null,
	constraint "tags_pkey" primary key ("label")
);
)";

// The libpq environment variables taken out of the child's environment, so that only the -h, -p,
// -U and -d arguments decide which server and database seed connects to.
const std::vector<std::string> kUnset{"PGPASSWORD", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSERVICE", "PGOPTIONS"};

// db and dir are declared before tree, so they are built first; tree is derived from dir's path
// and has to stay below it.
struct SeedRepo {
    ScratchDatabase db{"seedverb"};
    TempDir dir;
    fs::path tree = dir.path() / "schema";

    // The same DDL is written into the repository files and run into the database, so the database
    // already matches the repository and each test adds only its seed files.
    SeedRepo() {
        dir.write("schema/Shop Data/schema.sql", "create schema \"Shop Data\";\n");
        dir.write("schema/Shop Data/tables/Shoppers.sql", kShoppers);
        dir.write("schema/Shop Data/tables/Orders.sql", kOrders);
        dir.write("schema/Shop Data/tables/tags.sql", kTags);
        dir.write("schema/Shop Data/foreign_keys/Orders.sql", kOrdersFk);
        db.run(std::string("create schema \"Shop Data\";\n") + kShoppers + kOrders + kTags + kOrdersFk);
    }

    // The extra arguments are appended after the connection options, e.g. {"--seeds", path}, and
    // run_program returns the exit code, stdout and stderr.
    ProgramResult seed(const std::vector<std::string>& extra = {}) const {
        const auto& pg = scratch_pg();
        std::vector<std::string> argv{kelm_binary().string(), "seed", tree.string(), "-h", pg.socket_dir(), "-p",
                                      pg.port(), "-U", pg.superuser(), "-d", db.name()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv, {}, kUnset);
    }
};

// Seeds merge with what is there: a row whose key exists is updated, a new one is inserted, and a
// row the files do not mention is kept.
TEST(SeedVerb, LoadsReferencedTablesFirstAndMergesExistingRows) {
    SeedRepo repo;
    // These rows exist before seeding: Ann's name must become "Ann" from the file, and the
    // duplicate vip tag must not be inserted twice.
    repo.db.run("insert into \"Shop Data\".\"Shoppers\" values (1, 'ann@example.org', 'Ann (old)');"
                "insert into \"Shop Data\".tags values ('vip');");
    // Orders sorts first but references Shoppers, so it waits for the second
    // pass, after tags; its file names shoppers by email.
    repo.dir.write("seeds/Shop Data/Orders.csv",
                   "id,customer_id(email),note\n"
                   "100,ann@example.org,\"first, with \"\"quotes\"\"\"\n"
                   "101,bob@example.org,\n");
    // The spaces around email in the header are expected to be tolerated, since the column still
    // loads.
    repo.dir.write("seeds/Shop Data/Shoppers.csv",
                   "id, email ,name\n"
                   "1,ann@example.org,Ann\n"
                   "2,bob@example.org,O'Brien\n");
    repo.dir.write("seeds/Shop Data/tags.csv", "label\nvip\nnew\n");

    auto r = repo.seed();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The summary lists the tables in load order: Shoppers and tags first, Orders after the table
    // it references.
    EXPECT_EQ(r.out, "Loaded 3 seed table(s): Shop Data.Shoppers, Shop Data.tags, Shop Data.Orders.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(repo.db.run("select * from \"Shop Data\".\"Shoppers\" order by id"),
              "1|ann@example.org|Ann\n2|bob@example.org|O'Brien\n");
    // customer_id is resolved through the email column: ann maps to 1 and bob to 2; an empty note
    // becomes NULL, and the doubled quotes come out as single ones.
    EXPECT_EQ(repo.db.run("select id, customer_id, coalesce(note, '<null>') from \"Shop Data\".\"Orders\" order by id"),
              "100|1|first, with \"quotes\"\n101|2|<null>\n");
    EXPECT_EQ(repo.db.run("select * from \"Shop Data\".tags order by 1"), "new\nvip\n");

    // A file that references a table loaded in an earlier run.
    repo.dir.write("seeds/Shop Data/Orders.csv", "id,customer_id(email),note\n101,ann@example.org,moved\n");
    // With only Orders left in the seeds directory, its lookup of ann must find the row loaded by
    // the first run.
    fs::remove(repo.dir.path() / "seeds/Shop Data/Shoppers.csv");
    fs::remove(repo.dir.path() / "seeds/Shop Data/tags.csv");
    r = repo.seed();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Loaded 1 seed table(s): Shop Data.Orders.\n");
    // Order 100 is absent from the new file and stays as it was; order 101 moves to customer 1
    // with the new note.
    EXPECT_EQ(repo.db.run("select id, customer_id, note from \"Shop Data\".\"Orders\" order by id"),
              "100|1|first, with \"quotes\"\n101|1|moved\n");
}

// With no seeds directory at all, seed succeeds and says so instead of failing.
TEST(SeedVerb, NothingToLoad) {
    SeedRepo repo;
    auto missing = repo.seed();
    EXPECT_EQ(missing.exit_code, 0) << missing.err;
    EXPECT_EQ(missing.out, "No seeds to load.\n");

    // --seeds replaces the default directory; header-only files load nothing.
    repo.dir.write("seeds/Shop Data/tags.csv", "label\nignored\n");
    repo.dir.write("elsewhere/Shop Data/tags.csv", "label\n");
    // The default directory has a data row, but --seeds points elsewhere at a header-only file, so
    // the count of zero shows the default was not read.
    auto other = repo.seed({"--seeds", (repo.dir.path() / "elsewhere").string()});
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out, "No seeds to load.\n");
    EXPECT_EQ(repo.db.run("select count(*) from \"Shop Data\".tags"), "0\n");
}

// Each bad Orders file fails the whole load with the file, the line and the
// reason; the good Shoppers file beside it is not loaded either.
TEST(SeedVerb, ABadFileLoadsNothing) {
    // One bad Orders file and the exact error it must produce.
    struct Case {
        std::string name;
        std::string orders;
        std::string message;  // after "error: "; {file} is the Orders file
    };
    const std::vector<Case> cases{
        {"short row", "id,customer_id(email),note\n100,ann@example.org\n",
         "reading a row of {file}: line 2: data record 1 has 2 field(s), but the header has 3"},
        {"lookup without a foreign key", "id,note(email)\n100,ann@example.org\n",
         "seed lookup column 'note' on Shop Data.Orders is not a single-column foreign key; use execute_sql for a "
         "composite or non-FK lookup"},
        // Without the check the typo would be stored as a NULL reference.
        {"lookup that matches nothing",
         "id,customer_id(email),note\n100,ann@example.org,\n\n101,nobody@example.org,typo\n",
         "loading seeds: checking the lookups of {file}: line 4: no row of Shop Data.Shoppers has email = "
         "'nobody@example.org' (column customer_id(email))"},
        // A lenient reader took the rest of the file into this note.
        {"quoted field left open", "id,customer_id(email),note\n100,ann@example.org,\"abc\n101,ann@example.org,def\n",
         "reading a row of {file}: line 2: a quoted field is still open at the end of the file (a closing quote is "
         "missing)"},
        {"stray quote", "id,customer_id(email),note\n100,ann@example.org,ab\"c\n",
         "reading a row of {file}: line 2: a quote inside an unquoted field (quote the whole field and write the "
         "quote twice)"},
        {"text after a closing quote", "id,customer_id(email),note\n100,ann@example.org,\"de\"f\n",
         "reading a row of {file}: line 2: text after the closing quote of a quoted field (a quote inside a quoted "
         "field is written twice)"},
    };
    // One repository serves every case; because a failing run loads nothing, the tables are still
    // empty when the next case starts.
    SeedRepo repo;
    const std::string file = (repo.dir.path() / "seeds/Shop Data/Orders.csv").string();
    // A valid Shoppers file sits beside each bad Orders file; the Shoppers count of zero below
    // shows it was not loaded either.
    repo.dir.write("seeds/Shop Data/Shoppers.csv", "id,email,name\n1,ann@example.org,Ann\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        repo.dir.write("seeds/Shop Data/Orders.csv", c.orders);
        const auto r = repo.seed();
        std::string expected = "error: " + c.message + "\n";
        // Replaces the first "{file}" placeholder, six characters long, with the Orders file's
        // path.
        if (const auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file);
        // A failure exits with 1 and writes only the error line to stderr, nothing to stdout.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(repo.db.run("select count(*) from \"Shop Data\".\"Shoppers\""), "0\n");
        EXPECT_EQ(repo.db.run("select count(*) from \"Shop Data\".\"Orders\""), "0\n");
    }
}

// Files saved with a byte-order mark load like any other.
TEST(SeedVerb, ByteOrderMarkIsNotPartOfTheHeader) {
    SeedRepo repo;
    // Both files start with the mark and use CRLF line endings; Orders resolving to customer 1
    // shows its customer_id(email) header column was still recognised.
    repo.dir.write("seeds/Shop Data/Shoppers.csv", "\xEF\xBB\xBFid,email,name\r\n1,ann@example.org,Ann\r\n");
    repo.dir.write("seeds/Shop Data/Orders.csv", "\xEF\xBB\xBFid,customer_id(email),note\r\n100,ann@example.org,\r\n");
    const auto r = repo.seed();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Loaded 2 seed table(s): Shop Data.Shoppers, Shop Data.Orders.\n");
    EXPECT_EQ(repo.db.run("select id, customer_id from \"Shop Data\".\"Orders\""), "100|1\n");
}

}  // namespace
}  // namespace kelm
