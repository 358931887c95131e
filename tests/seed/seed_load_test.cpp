// Loading seed files into the scratch cluster: discovery, foreign-key order,
// lookups, upserts, override files, and failures that leave the database as
// it was.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "model/object.hpp"
#include "model/repository_index.hpp"
#include "seed/seed.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
namespace fs = std::filesystem;

// Tables in the database; the repository holds all but geo.unlisted.
const char* const kTables[][2] = {
    {"countries", "create table geo.countries (id integer primary key, code text not null unique, name text);\n"},
    {"cities",
     "create table geo.cities (\n\tid integer primary key,\n\tname text,\n\tcountry integer references geo.countries (id)\n);\n"},
    {"tags", "create table geo.tags (name text primary key);\n"},
    {"nodes", "create table geo.nodes (id integer primary key, parent integer references geo.nodes (id), label text);\n"},
    {"nokey", "create table geo.nokey (x integer);\n"},
    {"pairs", "create table geo.pairs (a integer, b integer, primary key (a, b));\n"},
    {"pair_refs",
     "create table geo.pair_refs (id integer primary key, a integer, b integer,\n"
     "\tforeign key (a, b) references geo.pairs (a, b));\n"},
    {"ring_a", "create table geo.ring_a (id integer primary key, b integer);\n"},
    {"ring_b", "create table geo.ring_b (id integer primary key, a integer references geo.ring_a (id));\n"},
};

// Fixture with a scratch database holding the geo tables and an index built only from the kTables
// entries, so geo.unlisted exists in the database but has no repository file. Members initialise
// in declaration order, so db exists before the constructor calls connect() to set client.
struct SeedDb {
    ScratchDatabase db{"seed"};
    ObjectSet objects;
    RepositoryIndex index;
    DatabaseClient client;

    SeedDb() : client(connect()) {
        std::string ddl = "create schema geo;\n";
        for (const auto& [name, sql] : kTables) {
            ddl += sql;
            objects.push_back({object_key("geo", ObjectKind::Table, name), sql});
        }
        // ring_a's foreign key is added only after ring_b exists, closing the cycle ring_a ->
        // ring_b -> ring_a that the "cycle" failure case depends on.
        ddl += "create table geo.unlisted (id integer primary key);\n"
               "alter table geo.ring_a add foreign key (b) references geo.ring_b (id);\n";
        db.run(ddl);
        sort_object_set(objects);
        index = build_repository_index(objects);
    }

    // Opens a new session on this fixture's database as the scratch server's superuser. A test
    // that changes database-level settings calls this again to get a session that sees them.
    DatabaseClient connect() const {
        const auto& pg = scratch_pg();
        DatabaseArguments a;
        a.host = pg.socket_dir();
        // The server reports its port as text, so it is parsed and narrowed to 16 bits.
        a.port = static_cast<std::uint16_t>(std::stoi(pg.port()));
        a.user = pg.superuser();
        a.database = db.name();
        a.sslmode = "disable";
        return connect_database(a);
    }

    // Returns the tables loaded, as "schema.table", in the order the load reports them, using this
    // fixture's index and client.
    std::vector<std::string> load(const fs::path& seeds, const std::optional<fs::path>& override_dir = std::nullopt) {
        return load_seeds(seeds, override_dir, index, client);
    }

    // Every row of a table, ordered, as psql prints it.
    std::string rows(const std::string& table) const { return db.run("select * from geo." + table + " order by 1"); }
};

TEST(SeedLoad, ForeignKeyOrderLookupsAndUpserts) {
    SeedDb s;
    // Existing rows: country 1 should be corrected by the upsert, country 9 must survive because
    // loading never deletes, and tag 'old' must not collide with the same row in tags.csv.
    s.db.run("insert into geo.countries values (1, 'FR', 'Fraunce'), (9, 'XX', 'kept');"
             "insert into geo.tags values ('old');");
    TempDir dir;
    // cities sorts first but references countries; its lookup finds IT, which
    // this same load inserts.
    dir.write("seeds/geo/cities.csv", "id,name,country(code)\n10,Lyon,FR\n11,\"Roma, \"\"caput\"\"\",IT\n12,' ',\n");
    // Country 2 has an empty name and only exists once this load has run, yet city 11 looks it up
    // by code.
    dir.write("seeds/geo/countries.csv", "id,code,name\n1,FR,France\n2,IT,\n");
    dir.write("seeds/geo/tags.csv", "name\nold\nnew\n");
    // The child row comes before its parent row, and parent is a plain value, not a lookup.
    dir.write("seeds/geo/nodes.csv", "id,parent,label\n2,1,child\n1,,root\n");
    // Header only: no statement, so the missing repository file never matters.
    dir.write("seeds/geo/unlisted.csv", "id\n");
    // The .txt file, the upper-case TAGS.CSV and top.csv sitting directly under seeds are all
    // expected to be skipped; none adds a table or a row.
    dir.write("seeds/geo/notes.txt", "not a seed");
    dir.write("seeds/geo/TAGS.CSV", "name\nshouting\n");
    dir.write("seeds/top.csv", "id\n1\n");

    const auto loaded = s.load(dir.path() / "seeds");
    // countries precedes cities because of the foreign key; unlisted is absent because its file
    // has a header and no rows.
    EXPECT_EQ(loaded, (std::vector<std::string>{"geo.countries", "geo.nodes", "geo.tags", "geo.cities"}));
    // Row 1 now reads France instead of Fraunce, and row 9, which no file mentions, is still
    // there.
    EXPECT_EQ(s.rows("countries"), "1|FR|France\n2|IT|\n9|XX|kept\n");
    // Lookups turn FR into 1 and IT into 2. The quoted CSV cell keeps its comma and its doubled
    // quotes become single quotes.
    EXPECT_EQ(s.rows("cities"), "10|Lyon|1\n11|Roma, \"caput\"|2\n12|' '|\n");
    EXPECT_EQ(s.rows("tags"), "new\nold\n");
    EXPECT_EQ(s.rows("nodes"), "1||root\n2|1|child\n");
    // Row 12's empty lookup cell became NULL, and its name kept the single quotes as literal text.
    EXPECT_EQ(s.db.run("select count(*) from geo.cities where country is null and name = ''' '''"), "1\n");

    // Loading again changes nothing and fails on nothing.
    EXPECT_EQ(s.load(dir.path() / "seeds"), loaded);
    // The second load upserts the same values, so the rows are identical.
    EXPECT_EQ(s.rows("cities"), "10|Lyon|1\n11|Roma, \"caput\"|2\n12|' '|\n");
}

// Where the server reads backslashes in plain literals as escapes, a cell
// ending in one must still load as data, not close its literal early.
TEST(SeedLoad, BackslashesAreDataWhateverTheServerMakesOfPlainLiterals) {
    SeedDb s;
    // The setting is stored on the database, so only sessions opened afterwards pick it up; hence
    // the reconnect and the check just below.
    s.db.run("alter database \"" + s.db.name() + "\" set standard_conforming_strings = off;");
    s.client = s.connect();
    ASSERT_EQ(query_strings(s.client, "show standard_conforming_strings").front(), "off");
    TempDir dir;
    // Row 1 holds a backslash, a quote and SQL text, which would run as a statement if the literal
    // ended early. Rows 2 and 3 end in or contain backslashes.
    dir.write("seeds/geo/countries.csv",
              "id,code,name\n"
              "1,FR,\"\\'); drop table geo.nodes; --\"\n"
              "2,IT,\\\n"
              "3,ES,a\\\\b\\n'\n");
    dir.write("seeds/geo/cities.csv", "id,name,country(code)\n10,\\x,FR\n");
    EXPECT_EQ(s.load(dir.path() / "seeds"), (std::vector<std::string>{"geo.countries", "geo.cities"}));
    // The count succeeds only if geo.nodes still exists, so the text in row 1 was stored, not
    // executed.
    EXPECT_EQ(s.db.run("select count(*) from geo.nodes"), "0\n");
    // An E'' literal, with its backslash doubled, makes this comparison independent of the session
    // setting.
    EXPECT_EQ(s.db.run("select id, name = E'\\\\''); drop table geo.nodes; --' from geo.countries where id = 1"),
              "1|t\n");
    // Both names come back with every backslash exactly as written in the file.
    EXPECT_EQ(s.db.run("select name from geo.countries where id > 1 order by id"), "\\\na\\\\b\\n'\n");
    EXPECT_EQ(s.rows("cities"), "10|\\x|1\n");
}

// A missing path, a regular file, a header-only file and an empty file all give an empty result,
// not an error.
TEST(SeedLoad, NothingToLoad) {
    SeedDb s;
    TempDir dir;
    EXPECT_TRUE(s.load(dir.path() / "absent").empty());
    dir.write("not_a_dir", "");
    EXPECT_TRUE(s.load(dir.path() / "not_a_dir").empty());
    dir.write("seeds/geo/countries.csv", "id,code,name\n");
    dir.write("seeds/geo/tags.csv", "");
    EXPECT_TRUE(s.load(dir.path() / "seeds").empty());
}

// An override replaces only the content of a seed file that already exists; a file present only in
// the override directory is ignored.
TEST(SeedLoad, OverrideFilesReplaceButNeverAdd) {
    SeedDb s;
    TempDir dir;
    dir.write("seeds/geo/countries.csv", "id,code,name\n1,FR,France\n");
    dir.write("override/geo/countries.csv", "id,code,name\n1,FR,Overridden\n");
    dir.write("override/geo/tags.csv", "name\nnever\n");
    EXPECT_EQ(s.load(dir.path() / "seeds", dir.path() / "override"), (std::vector<std::string>{"geo.countries"}));
    EXPECT_EQ(s.rows("countries"), "1|FR|Overridden\n");
    // tags stays empty because tags.csv exists only in the override directory.
    EXPECT_EQ(s.rows("tags"), "");
    // An override directory without the file falls back to the seed file.
    EXPECT_EQ(s.load(dir.path() / "seeds", dir.path() / "absent"), (std::vector<std::string>{"geo.countries"}));
    // With no override file, the seed value is upserted back over the overridden name.
    EXPECT_EQ(s.rows("countries"), "1|FR|France\n");
}

// A single fixture runs every case, so each failing load must roll back everything it did, or
// later cases would see leftover rows.
TEST(SeedLoad, FailuresLeaveTheDatabaseUnchanged) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // under seeds/geo/
        // "{dir}" is replaced with the case's seeds/geo path. A leading "~" means the message only
        // has to contain the rest.
        std::string expected;                                     // message, or a part of it after "~"
    };
    const std::string good_countries = "id,code,name\n1,FR,France\n";
    // Several cases pair a valid countries.csv with a failing file; the final empty-countries
    // check shows that the countries insert was undone as well.
    const std::vector<Case> cases{
        {"cycle", {{"ring_a.csv", "id,b\n1,\n"}, {"ring_b.csv", "id,a\n1,\n"}}, "seed dependency cycle among: geo.ring_a, geo.ring_b"},
        {"no primary key", {{"countries.csv", good_countries}, {"nokey.csv", "x\n1\n"}}, "seed:geo.nokey needs a primary key to merge on"},
        {"not in the repository", {{"unlisted.csv", "id\n1\n"}}, "no repository file for table \"geo\".\"unlisted\""},
        {"two-column lookup",
         {{"pair_refs.csv", "id,a(x),b\n1,2,3\n"}},
         "seed lookup column 'a' on geo.pair_refs is not a single-column foreign key; use execute_sql for a composite "
         "or non-FK lookup"},
        {"lookup without foreign key",
         {{"countries.csv", good_countries}, {"tags.csv", "name(code)\nx\n"}},
         "seed lookup column 'name' on geo.tags is not a single-column foreign key; use execute_sql for a composite "
         "or non-FK lookup"},
        {"header before rows",
         {{"countries.csv", "id,name(code\n1\n"}},
         "in seed header of {dir}/countries.csv: malformed lookup header 'name(code' (missing ')')"},
        {"short row", {{"countries.csv", "id,code,name\n1,FR\n"}}, "~reading a row of {dir}/countries.csv: "},
        {"quoted field left open",
         {{"countries.csv", "id,code,name\n8,AB,\"abc\n9,CD,def\n"}},
         "reading a row of {dir}/countries.csv: line 2: a quoted field is still open at the end of the file (a "
         "closing quote is missing)"},
        {"lookup that matches nothing",
         {{"countries.csv", good_countries}, {"cities.csv", "id,name,country(code)\n10,Lyon,FR\n11,Nowhere,NOPE\n"}},
         "loading seeds: checking the lookups of {dir}/cities.csv: line 3: no row of geo.countries has code = 'NOPE' "
         "(column country(code))"},
        // The upsert's subqueries cannot see the rows it inserts itself.
        {"lookup into the rows of the same file",
         {{"countries.csv", good_countries}, {"nodes.csv", "id,parent(label),label\n1,,root\n2,root,child\n"}},
         "loading seeds: checking the lookups of {dir}/nodes.csv: line 3: no row of geo.nodes has label = 'root' "
         "(column parent(label))"},
        {"table missing from the repository", {{"ghost.csv", "id\n1\n"}}, "~no repository file for table \"geo\".\"ghost\""},
        {"server rejects a value",
         {{"countries.csv", good_countries}, {"cities.csv", "id,name\nabc,x\n"}},
         "~loading seeds: invalid input syntax for type integer: \"abc\""},
    };
    SeedDb s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [file, text] : c.files) dir.write("seeds/geo/" + file, text);
        // Captures the message of the error the load fails with.
        const std::string message = error_message([&] { s.load(dir.path() / "seeds"); });
        std::string expected = c.expected;
        if (auto at = expected.find("{dir}"); at != std::string::npos) {
            // Replaces only the first "{dir}" (five characters); no expected message contains it
            // twice.
            expected.replace(at, 5, (dir.path() / "seeds" / "geo").string());
        }
        // Substring matching is used where the message also carries text from the server or extra
        // context around the part being checked.
        if (expected.starts_with("~")) {
            EXPECT_NE(message.find(expected.substr(1)), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, expected);
        }
        // countries is empty again after every case, including those whose valid countries.csv
        // would have inserted row 1.
        EXPECT_EQ(s.rows("countries"), "");
    }
}

}  // namespace
}  // namespace kelm
