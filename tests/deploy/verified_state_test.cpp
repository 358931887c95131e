// Telling kelm's own unfinished work from drift: an object that differs from
// the last verified state is excused only when the scripts and plans run
// since then lead to it.

#include <gtest/gtest.h>

#include "deploy/records.hpp"
#include "deploy/verified_state.hpp"

namespace kelm {
namespace {

ObjectFile object(const char* schema, ObjectKind kind, const char* name, const char* text) {
    return ObjectFile{object_key(schema, kind, name), text};
}

TEST(OwnWork, WhatThePlansNameOrMadeIsExcusedAndNothingElse) {
    const ObjectFile kept = object("public", ObjectKind::Table, "kept", "create table \"public\".\"kept\" ();\n");
    VerifiedLiveState verified;
    verified.objects[kept.key] = schema_fingerprint(ObjectSet{kept});

    const ObjectFile table = object("public", ObjectKind::Table, "t",
                                    "create table \"public\".\"t\" (\n\t\"id\" integer default "
                                    "\"nextval\"('\"public\".\"t_id_seq\"'::\"regclass\")\n);\n"
                                    "alter sequence \"public\".\"t_id_seq\" owned by \"public\".\"t\".\"id\";\n");
    const ObjectFile sequence =
        object("public", ObjectKind::Sequence, "t_id_seq", "create sequence \"public\".\"t_id_seq\";\n");
    const ObjectFile stray = object("public", ObjectKind::Sequence, "stray", "create sequence \"public\".\"stray\";\n");
    const std::string plan = "CREATE TABLE t (id serial);";

    // The plan named the table; the table's definition names its sequence.
    EXPECT_TRUE(differences_explained_by_scripts(verified, {kept, table, sequence}, {plan}));
    // Nothing the plan names leads to the stray sequence.
    EXPECT_FALSE(differences_explained_by_scripts(verified, {kept, table, sequence, stray}, {plan}));
    // Without the plan, nothing is excused.
    EXPECT_FALSE(differences_explained_by_scripts(verified, {kept, table, sequence}, {}));
}

}  // namespace
}  // namespace kelm
