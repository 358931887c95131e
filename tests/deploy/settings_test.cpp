/*
 * Tests the comparison of configured per-database settings with the settings stored on the server,
 * and the alter database statements that converge them. diff_database_settings compares values in
 * the server's spelling, so 1min and 60s are equal, and returns a SettingsDiff of names to set and
 * to reset. database_settings_sql turns a diff into statements, and settings_diff_from_config
 * builds a diff from configuration alone. Values go into SQL verbatim, so several tests check that
 * anything but one value is refused before it reaches the server.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "deploy/settings.hpp"
#include "model/error.hpp"
#include "support/support.hpp"

namespace kelm {
namespace {

using testing::ScratchDatabase;
using testing::scratch_pg;

TEST(DatabaseSettings, ServerSpellingDecidesWhatIsInSync) {
    ScratchDatabase db("settings");
    ScratchDatabase other("settings_other");
    // The setup stores three plain database settings, one role-in-database setting and one setting
    // on another database. Only the three plain ones are compared.
    db.run("alter database \"" + db.name() + "\" set statement_timeout = '1min';"
           "alter database \"" + db.name() + "\" set work_mem = '4MB';"
           "alter database \"" + db.name() + "\" set search_path = 'a, b';"
           "alter role " + scratch_pg().get("SCRAM_USER") + " in database \"" + db.name() +
           "\" set lock_timeout = '5s';"
           "alter database \"" + other.name() + "\" set idle_in_transaction_session_timeout = '1h';");
    auto client = testing::connect_superuser(db.name());
    // Configured values are SQL text, quotes included, exactly as they would follow "to".
    ConfiguredSettings configured{
        {"statement_timeout", "'60s'"},     // same as 1min
        {"work_mem", "'8MB'"},              // differs
        {"enable_seqscan", "off"},          // not set live
    };
    SettingsDiff diff = diff_database_settings(client, db.name(), configured);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The names to set come sorted. statement_timeout is absent because '60s' and 1min agree.
    EXPECT_EQ(diff.set, (Pairs{{"enable_seqscan", "off"}, {"work_mem", "'8MB'"}}));
    // Role-only settings and other databases' settings are not ours.
    EXPECT_EQ(diff.reset, std::vector<std::string>{"search_path"});

    // Nothing was changed by comparing.
    EXPECT_EQ(db.run("select count(*) from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase "
                     "where d.datname = current_database() and s.setrole = 0"),
              "1\n");
    // Three statements result: the reset first, then the two sets, enable_seqscan before work_mem.
    auto statements = database_settings_sql(diff, db.name());
    ASSERT_EQ(statements.size(), 3u);
    EXPECT_EQ(statements[0], "alter database \"" + db.name() + "\" reset \"search_path\";");
    EXPECT_EQ(statements[1], "alter database \"" + db.name() + "\" set \"enable_seqscan\" to off;");
    for (const auto& s : statements) db.run(s);
    // Running the statements makes the live side match, so a second comparison finds nothing.
    SettingsDiff after = diff_database_settings(client, db.name(), configured);
    EXPECT_TRUE(after.empty());
}

TEST(DatabaseSettings, RejectedValuesNameTheSide) {
    ScratchDatabase db("settings_bad");
    auto client = testing::connect_superuser(db.name());
    try {
        diff_database_settings(client, db.name(), {{"no_such_setting_here", "1"}});
        FAIL() << "accepted an unknown setting";
    } catch (const Error& e) {
        // The first context message names the configured side as the source of the rejection.
        EXPECT_EQ(e.chain().front(), "normalizing configured database setting \"no_such_setting_here\"");
    }
    try {
        diff_database_settings(client, db.name(), {{"work_mem", "'-5'"}});
        FAIL() << "accepted a bad value";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "normalizing configured database setting \"work_mem\"");
    }
}

// A value is written verbatim into SQL, so anything but one SET value must be
// refused by the parser before the server sees it, and refused alike by the
// comparison and by the statements that would converge it.
TEST(DatabaseSettings, OnlyOneSetValueReachesTheServer) {
    ScratchDatabase db("settings_inject");
    db.run("create schema app; create table app.big (id int); insert into app.big values (1);");
    auto client = testing::connect_superuser(db.name());
    // The list covers trailing commands, comments, keywords, empty text, unquoted units,
    // unbalanced quotes, subqueries and extra clauses.
    const char* const refused[] = {
        "'1s'; commit; drop table app.big",
        "'1s'; drop table app.big",
        "'1s';",
        "'1s' -- the end of the statement",
        "'1s' /* a comment */",
        "default",
        "",
        "1s",
        "'1s",
        "(select 1)",
        "'1s' from current",
    };
    for (const char* value : refused) {
        SCOPED_TRACE(value);
        const ConfiguredSettings configured{{"statement_timeout", value}};
        try {
            diff_database_settings(client, db.name(), configured);
            ADD_FAILURE() << "compared";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(),
                      fmt::format("database setting \"statement_timeout\" in kelm.toml must be one SQL value "
                                  "(such as '30s', 100 or on), got: {}",
                                  value));
        }
        // The statement builder refuses the same values on its own, without any comparison having
        // run first.
        EXPECT_THROW(database_settings_sql(settings_diff_from_config(configured), db.name()), Error);
        // The table survives every refused value.
        EXPECT_EQ(db.run("select count(*) from app.big"), "1\n");
    }

    // A constant of each kind, and the list a list-valued setting takes.
    const ConfiguredSettings accepted{
        {"enable_seqscan", "off"}, {"search_path", "app, \"Public\""}, {"statement_timeout", "'30s'"},
        {"work_mem", "4096"},      {"lock_timeout", " '2s'\n"},
    };
    // Each accepted value yields one set entry, since none of them is live yet. Surrounding
    // whitespace, as in " '2s'\n", is allowed.
    EXPECT_EQ(diff_database_settings(client, db.name(), accepted).set.size(), accepted.size());
    EXPECT_EQ(database_settings_sql(settings_diff_from_config(accepted), db.name()).size(), accepted.size());
}

// The normalisation transaction is the last line: even handed several
// statements it runs none of them, and it is rolled back read-only.
TEST(DatabaseSettings, NormalisationCanNeitherWriteNorCommit) {
    ScratchDatabase db("settings_normalize");
    db.run("create schema app; create table app.big (id int);");
    auto client = testing::connect_superuser(db.name());
    // Handed several commands, normalize_setting runs none of them. Plain writes are refused too,
    // and the count of 0 below shows that nothing was inserted or dropped.
    EXPECT_THROW(normalize_setting(client, "set local work_mem to '1MB'; commit; drop table app.big", "work_mem"),
                 Error);
    EXPECT_THROW(normalize_setting(client, "insert into app.big values (1)", "work_mem"), Error);
    EXPECT_THROW(normalize_setting(client, "drop table app.big", "work_mem"), Error);
    EXPECT_EQ(db.run("select count(*) from app.big"), "0\n");
    // The session is left usable and outside any transaction.
    EXPECT_EQ(normalize_setting(client, "set local work_mem to '2MB'", "work_mem"), "2MB");
    // The '2MB' applied with set local did not outlive the normalization, so the session's value
    // is unchanged.
    EXPECT_EQ(query_strings(client, "select current_setting('work_mem')").front(), "4MB");
}

TEST(DatabaseSettings, StatementsFromConfigAndQuoting) {
    SettingsDiff diff = settings_diff_from_config({{"b", "2"}, {"a\"x", "'v'"}});
    EXPECT_TRUE(diff.reset.empty());
    // A double quote inside a name is doubled, so my"db becomes "my""db". The statements come out
    // sorted by setting name, with a"x before b.
    auto sql = database_settings_sql(diff, "my\"db");
    EXPECT_EQ(sql, (std::vector<std::string>{"alter database \"my\"\"db\" set \"a\"\"x\" to 'v';",
                                             "alter database \"my\"\"db\" set \"b\" to 2;"}));
    // An empty diff yields no statements.
    EXPECT_TRUE(database_settings_sql(SettingsDiff{}, "d").empty());
}

}  // namespace
}  // namespace kelm
