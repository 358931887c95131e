/*
 * Pins down ObjectKey ordering and equality, how keys are shown to users, the fixed table of
 * object kinds and ObjectKind's formatting. For each kind the table gives an index, a name and a
 * place in a schema tree. It also checks that sorting an ObjectSet follows key order, which is the
 * order the other model code relies on when it lists objects.
 */
#include <gtest/gtest.h>

#include "model/object.hpp"

namespace kelm {
namespace {

// Each pair differs in one part so that part alone decides: schema first, then kind index (Table
// before Function, so table "z" precedes function "a"), then the name byte by byte, so "Orders"
// precedes "orders" and a prefix precedes its extension.
TEST(ObjectKeyOrder, SchemaThenKindIndexThenNameBytewise) {
    struct Case {
        ObjectKey lower, higher;
    };
    const Case cases[] = {
        {object_key("a", ObjectKind::Settings, ""), object_key("b", ObjectKind::Role, "x")},
        {object_key("s", ObjectKind::Table, "z"), object_key("s", ObjectKind::Function, "a")},
        {object_key("s", ObjectKind::Table, "Orders"), object_key("s", ObjectKind::Table, "orders")},
        {object_key("s", ObjectKind::Table, "order"), object_key("s", ObjectKind::Table, "orders")},
        {object_key("public", ObjectKind::Table, "t"), object_key("public2", ObjectKind::Table, "t")},
        // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII byte.
        {object_key("s", ObjectKind::Table, "z"), object_key("s", ObjectKind::Table, "\xc3\xa9")},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.lower, c.higher) << display_object_key(c.lower) << " vs " << display_object_key(c.higher);
        // Checking both directions and inequality makes sure the ordering is strict and agrees
        // with ==.
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
    EXPECT_EQ(object_key("s", ObjectKind::View, "v"), object_key("s", ObjectKind::View, "v"));
}

// Role memberships and settings show no name; role shows its name, while schema and default
// privileges show the schema; other kinds show schema and name, both quoted, with an embedded
// double quote left undoubled.
TEST(ObjectKeyDisplay, FormDependsOnKind) {
    struct Case {
        ObjectKey key;
        const char* shown;
    };
    const Case cases[] = {
        {object_key("public", ObjectKind::RoleMemberships, ""), "role memberships"},
        {object_key("other", ObjectKind::Settings, ""), "settings"},
        {object_key("public", ObjectKind::Role, "app_owner"), "role \"app_owner\""},
        {object_key("public", ObjectKind::Schema, ""), "schema \"public\""},
        {object_key("s", ObjectKind::DefaultPrivileges, ""), "default privileges \"s\""},
        {object_key("public", ObjectKind::Table, "orders"), "table \"public\".\"orders\""},
        {object_key("s", ObjectKind::MaterializedView, "m"), "materialized view \"s\".\"m\""},
        {object_key("s", ObjectKind::Table, "a\"b"), "table \"s\".\"a\"b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(display_object_key(c.key), c.shown);
}

TEST(ObjectKind, TableOfKinds) {
    // 25 kinds, and the enum fits in one byte.
    ASSERT_EQ(all_object_kinds().size(), 25u);
    EXPECT_EQ(sizeof(ObjectKind), 1u);
    struct Case {
        ObjectKind kind;
        int index;
        const char* name;
        const char* location;
    };
    const Case cases[] = {
        {ObjectKind::Role, 0, "role", "roles"},
        {ObjectKind::RoleMemberships, 1, "role memberships", "role_memberships.sql"},
        {ObjectKind::Schema, 2, "schema", "schema.sql"},
        {ObjectKind::MaterializedView, 10, "materialized view", "materialized_views"},
        {ObjectKind::TextSearchDictionary, 15, "text search dictionary", "text_search_dicts"},
        {ObjectKind::TextSearchConfiguration, 16, "text search configuration", "text_search_configs"},
        {ObjectKind::ForeignKey, 18, "foreign key", "foreign_keys"},
        {ObjectKind::Statistics, 22, "statistics", "statistics"},
        {ObjectKind::DefaultPrivileges, 23, "default privileges", "default_privileges.sql"},
        {ObjectKind::Settings, 24, "settings", "settings.sql"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_index(c.kind), c.index);
        EXPECT_EQ(object_kind_name(c.kind), c.name);
        // Per-schema kinds are found by a file name in the schema directory, and the rest by a
        // directory name.
        auto loc = is_per_schema_kind(c.kind) ? kind_file(c.kind) : kind_directory(c.kind);
        ASSERT_TRUE(loc.has_value());
        EXPECT_EQ(*loc, c.location);
    }
    int per_schema = 0;
    for (auto k : all_object_kinds()) {
        // Each kind has exactly one of a file or a directory, never both and never neither.
        EXPECT_NE(kind_file(k).has_value(), kind_directory(k).has_value()) << object_kind_name(k);
        per_schema += is_per_schema_kind(k);
    }
    // With the table above this fixes the four per-schema kinds as role memberships, schema,
    // default privileges and settings, the ones whose location is a .sql file.
    EXPECT_EQ(per_schema, 4);
}

TEST(ObjectKind, FormatsAsBareNameIgnoringWidth) {
    // The width in "{:<12}" is ignored: no padding is added.
    EXPECT_EQ(fmt::format("[{:<12}]", ObjectKind::View), "[view]");
    EXPECT_EQ(fmt::format("{}", ObjectKind::ForeignKey), "foreign key");
}

TEST(ObjectSet, SortIsByKey) {
    ObjectSet set{{object_key("b", ObjectKind::Table, "t"), "x"},
                  {object_key("a", ObjectKind::View, "v"), "y"},
                  {object_key("a", ObjectKind::Table, "t"), "z"}};
    // Key order puts (a, Table) before (a, View) before (b, Table), so the texts come out z, y, x.
    sort_object_set(set);
    EXPECT_EQ(set[0].text, "z");
    EXPECT_EQ(set[1].text, "y");
    EXPECT_EQ(set[2].text, "x");
}

}  // namespace
}  // namespace kelm
