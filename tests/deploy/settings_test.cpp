#include <gtest/gtest.h>

#include "db/connection.hpp"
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
    db.run("alter database \"" + db.name() + "\" set statement_timeout = '1min';"
           "alter database \"" + db.name() + "\" set work_mem = '4MB';"
           "alter database \"" + db.name() + "\" set search_path = 'a, b';"
           "alter role " + scratch_pg().get("SCRAM_USER") + " in database \"" + db.name() +
           "\" set lock_timeout = '5s';"
           "alter database \"" + other.name() + "\" set idle_in_transaction_session_timeout = '1h';");
    auto client = testing::connect_superuser(db.name());
    ConfiguredSettings configured{
        {"statement_timeout", "'60s'"},     // same as 1min
        {"work_mem", "'8MB'"},              // differs
        {"enable_seqscan", "off"},          // not set live
    };
    SettingsDiff diff = diff_database_settings(client, db.name(), configured);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(diff.set, (Pairs{{"enable_seqscan", "off"}, {"work_mem", "'8MB'"}}));
    // Role-only settings and other databases' settings are not ours.
    EXPECT_EQ(diff.reset, std::vector<std::string>{"search_path"});

    // Nothing was changed by comparing.
    EXPECT_EQ(db.run("select count(*) from pg_db_role_setting s join pg_database d on d.oid = s.setdatabase "
                     "where d.datname = current_database() and s.setrole = 0"),
              "1\n");
    auto statements = database_settings_sql(diff, db.name());
    ASSERT_EQ(statements.size(), 3u);
    EXPECT_EQ(statements[0], "alter database \"" + db.name() + "\" reset \"search_path\";");
    EXPECT_EQ(statements[1], "alter database \"" + db.name() + "\" set \"enable_seqscan\" to off;");
    for (const auto& s : statements) db.run(s);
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
        EXPECT_EQ(e.chain().front(), "normalizing configured database setting \"no_such_setting_here\"");
    }
    try {
        diff_database_settings(client, db.name(), {{"work_mem", "'-5'"}});
        FAIL() << "accepted a bad value";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "normalizing configured database setting \"work_mem\"");
    }
}

TEST(DatabaseSettings, StatementsFromConfigAndQuoting) {
    SettingsDiff diff = settings_diff_from_config({{"b", "2"}, {"a\"x", "'v'"}});
    EXPECT_TRUE(diff.reset.empty());
    auto sql = database_settings_sql(diff, "my\"db");
    EXPECT_EQ(sql, (std::vector<std::string>{"alter database \"my\"\"db\" set \"a\"\"x\" to 'v';",
                                             "alter database \"my\"\"db\" set \"b\" to 2;"}));
    EXPECT_TRUE(database_settings_sql(SettingsDiff{}, "d").empty());
}

}  // namespace
}  // namespace kelm
