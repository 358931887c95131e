/*
 * Checks the index built over an ObjectSet. Lookup is exact by schema, name and kind, with
 * case-sensitive matching and an Error that names the missing object as key display does. The
 * index refers to the set's own text rather than holding copies, so the set must outlive the
 * index. A later file with an equal key replaces an earlier one, and listing one schema's objects
 * gives kind-then-name order.
 */
#include <gtest/gtest.h>

#include "model/error.hpp"
#include "model/repository_index.hpp"

namespace kelm {
namespace {

ObjectFile file(std::string schema, ObjectKind kind, std::string name, std::string text) {
    return ObjectFile{object_key(schema, kind, name), std::move(text)};
}

// Returns the message of a failed lookup, or "(found)" when the lookup succeeds, so the expected
// messages can be compared directly.
std::string lookup_error(const RepositoryIndex& index, std::string_view schema, std::string_view name,
                         ObjectKind kind) {
    try {
        repository_file_for(index, schema, name, kind);
    } catch (const Error& e) {
        return e.message();
    }
    return "(found)";
}

TEST(RepositoryIndex, LooksUpByExactKey) {
    ObjectSet set{
        file("public", ObjectKind::Table, "orders", "create table orders ();\n"),
        file("public", ObjectKind::View, "orders", "create view orders as select 1;\n"),
        file("sales", ObjectKind::Table, "orders", "create table sales.orders ();\n"),
    };
    auto index = build_repository_index(set);
    EXPECT_EQ(repository_file_for(index, "public", "orders", ObjectKind::Table), "create table orders ();\n");
    EXPECT_EQ(repository_file_for(index, "public", "orders", ObjectKind::View), "create view orders as select 1;\n");
    EXPECT_EQ(repository_file_for(index, "sales", "orders", ObjectKind::Table), "create table sales.orders ();\n");
    // The index points into the set rather than copying it.
    EXPECT_EQ(repository_file_for(index, "public", "orders", ObjectKind::Table).data(), set[0].text.data());

    // A name or schema differing only in case is not found, and the same name under another kind
    // is not found either.
    EXPECT_EQ(lookup_error(index, "public", "Orders", ObjectKind::Table),
              "no repository file for table \"public\".\"Orders\"");
    EXPECT_EQ(lookup_error(index, "Public", "orders", ObjectKind::Table),
              "no repository file for table \"Public\".\"orders\"");
    EXPECT_EQ(lookup_error(index, "public", "orders", ObjectKind::MaterializedView),
              "no repository file for materialized view \"public\".\"orders\"");
}

TEST(RepositoryIndex, LaterEqualKeyReplacesEarlier) {
    ObjectSet set{
        file("public", ObjectKind::Table, "t", "first\n"),
        file("public", ObjectKind::Table, "t", "second\n"),
    };
    auto index = build_repository_index(set);
    // Two files with equal keys leave a single entry, and lookup returns the later text.
    EXPECT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(repository_file_for(index, "public", "t", ObjectKind::Table), "second\n");
}

TEST(RepositoryIndex, EmptyRepositoryFindsNothing) {
    ObjectSet set;
    auto index = build_repository_index(set);
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(lookup_error(index, "public", "", ObjectKind::Schema), "no repository file for schema \"public\"");
    // Settings is shown with neither schema nor name even when both are empty.
    EXPECT_EQ(lookup_error(index, "", "", ObjectKind::Settings), "no repository file for settings");
    EXPECT_TRUE(repository_objects_in_schema(index, "public").empty());
}

TEST(RepositoryIndex, ObjectsInSchemaSortedByKindThenName) {
    ObjectSet set{
        file("app", ObjectKind::Function, "f", ""),
        file("app", ObjectKind::Table, "orders_item", ""),
        file("app", ObjectKind::Table, "orders", ""),
        file("app", ObjectKind::Table, "Zeta", ""),
        file("app", ObjectKind::Schema, "", "create schema app;\n"),
        file("app", ObjectKind::DefaultPrivileges, "", ""),
        file("app2", ObjectKind::Table, "other", ""),
        file("App", ObjectKind::Table, "other", ""),
        file("", ObjectKind::Settings, "", ""),
    };
    auto index = build_repository_index(set);
    using P = std::pair<ObjectKind, std::string>;
    std::vector<P> expected{
        {ObjectKind::Schema, ""},
        {ObjectKind::Table, "Zeta"},
        {ObjectKind::Table, "orders"},
        {ObjectKind::Table, "orders_item"},
        {ObjectKind::Function, "f"},
        {ObjectKind::DefaultPrivileges, ""},
    };
    // Kind index puts Schema, then Table, then Function, then DefaultPrivileges; names compare
    // byte-wise, so "Zeta" precedes "orders". Objects of "app2", "App" and the settings with an
    // empty schema are left out.
    EXPECT_EQ(repository_objects_in_schema(index, "app"), expected);
    EXPECT_EQ(repository_objects_in_schema(index, "nope"), std::vector<P>{});
}

}  // namespace
}  // namespace kelm
