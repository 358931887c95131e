// What a scratch build of a few objects takes from the repository: enough to
// build them and everything that shapes their export, and not the rest.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "verbs/scratch_selection.hpp"

namespace kelm {
namespace {

// A chain of tables linked by foreign keys, as applications have them, with
// an index, a view, a function and a trigger on them, and the kinds every
// build takes.
ObjectSet repository() {
    // Each entry pairs a key with the file's text, and several files reach other objects only
    // through that text: the domain's check calls is_positive, t2 has a column of type app.state,
    // the sequence is owned by app.t3.id, count_t3 spells the table APP.T3, the t1_note index file
    // also comments on app.t1, and the trigger runs app.touch, which is listed after it.
    ObjectSet set{
        {object_key("app", ObjectKind::Schema, "app"), "create schema app;\n"},
        {object_key("app", ObjectKind::Type, "state"), "create type app.state as enum ('a', 'b');\n"},
        {object_key("app", ObjectKind::Domain, "positive"),
         "create domain app.positive as integer check (app.is_positive(value));\n"},
        {object_key("app", ObjectKind::Function, "is_positive"),
         "create function app.is_positive(integer) returns boolean language sql as 'select $1 > 0';\n"},
        {object_key("app", ObjectKind::Table, "t1"), "create table app.t1 (id integer primary key);\n"},
        {object_key("app", ObjectKind::Table, "t2"),
         "create table app.t2 (id integer primary key, t1_id integer, s app.state);\n"},
        {object_key("app", ObjectKind::Table, "t3"), "create table app.t3 (id integer primary key, t2_id integer);\n"},
        {object_key("app", ObjectKind::Table, "t4"), "create table app.t4 (id integer primary key, t3_id integer);\n"},
        {object_key("app", ObjectKind::ForeignKey, "t2"),
         "alter table app.t2 add constraint t2_t1 foreign key (t1_id) references app.t1 (id);\n"},
        {object_key("app", ObjectKind::ForeignKey, "t3"),
         "alter table app.t3 add constraint t3_t2 foreign key (t2_id) references app.t2 (id);\n"},
        {object_key("app", ObjectKind::ForeignKey, "t4"),
         "alter table app.t4 add constraint t4_t3 foreign key (t3_id) references app.t3 (id);\n"},
        {object_key("app", ObjectKind::Index, "t3_t2_id_idx"), "create index t3_t2_id_idx on app.t3 (t2_id);\n"},
        {object_key("app", ObjectKind::Index, "t1_note"),
         "create index t1_note on app.t1 (id);\ncomment on table app.t1 is 'kept beside its index';\n"},
        {object_key("app", ObjectKind::Sequence, "Ticket No"),
         "create sequence app.\"Ticket No\";\nalter sequence app.\"Ticket No\" owned by app.t3.id;\n"},
        {object_key("app", ObjectKind::Function, "count_t3"),
         "create function app.count_t3() returns bigint language sql as $$ select count(*) from APP.T3 $$;\n"},
        {object_key("app", ObjectKind::View, "v4"), "create view app.v4 as select id from app.t4;\n"},
        {object_key("app", ObjectKind::View, "v_count"), "create view app.v_count as select app.count_t3();\n"},
        {object_key("app", ObjectKind::Trigger, "t4"),
         "create trigger t4_touch before update on app.t4 for each row execute function app.touch();\n"},
        {object_key("app", ObjectKind::Function, "touch"),
         "create function app.touch() returns trigger language plpgsql as $$ begin return new; end $$;\n"},
    };
    // The entries are written in no particular key order, so sort_object_set puts them in order
    // before the repository is handed to scratch_selection.
    sort_object_set(set);
    return set;
}

// Renders each selected object as its kind's name and its own name, e.g. the sequence becomes
// "sequence Ticket No", so the comparison reads like the expected sets; a std::set ignores order,
// which is checked on its own below.
std::set<std::string> names_of(const ObjectSet& set) {
    std::set<std::string> out;
    for (const auto& object : set) out.insert(std::string(object_kind_name(object.key.kind)) + " " + object.key.name);
    return out;
}

// One selection to check: what labels it in failure output, wanted is the set of keys asked for,
// and extra is the expected names beyond the four in always.
struct SelectionCase {
    const char* what;
    std::vector<ObjectKey> wanted;
    std::set<std::string> extra;  // besides the kinds every build takes
};

TEST(ScratchSelection, TakesWhatTheWantedObjectsNeedAndWhatNamesThem) {
    // The schema, the enum type, the domain and the function its check calls are expected in every
    // case, even the one that wants nothing.
    const std::set<std::string> always{"schema app", "type state", "domain positive", "function is_positive"};
    // For t3 the expected set includes the sequence owned by app.t3.id and count_t3, which names
    // the table in upper case, and leaves out t3_t2_id_idx, the foreign keys t3 and t4 and tables
    // t2 and t4; for trigger t4 it includes view v4 because v4 selects from app.t4.
    const SelectionCase cases[] = {
        {"a table: what names it, not its indexes, nor the foreign keys on either side with their tables",
         {object_key("app", ObjectKind::Table, "t3")},
         {"table t3", "sequence Ticket No", "function count_t3"}},
        {"a table commented on in an index's file: that file", {object_key("app", ObjectKind::Table, "t1")},
         {"table t1", "index t1_note"}},
        {"a view: the function it calls and the table in that function's body, whatever its case",
         {object_key("app", ObjectKind::View, "v_count")},
         {"view v_count", "function count_t3", "table t3"}},
        {"a name that is no single word", {object_key("app", ObjectKind::Sequence, "Ticket No")},
         {"sequence Ticket No", "table t3"}},
        {"a trigger: its table and its function", {object_key("app", ObjectKind::Trigger, "t4")},
         {"trigger t4", "table t4", "function touch", "view v4"}},
        {"nothing wanted", {}, {}},
    };
    // The repository is built once and shared, because each case only reads it.
    const ObjectSet repo = repository();
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected names are always plus the case's extra, e.g. for the sequence case six
        // names: the four from always, then "sequence Ticket No" and "table t3".
        std::set<std::string> expected = always;
        expected.insert(c.extra.begin(), c.extra.end());
        // The wanted keys go in as a std::set, so duplicates in a case would collapse to one.
        const ObjectSet selection =
            scratch_selection(repo, std::set<ObjectKey>(c.wanted.begin(), c.wanted.end()));
        EXPECT_EQ(names_of(selection), expected);
        // Besides the names, the selection must come back sorted by key, the same order
        // sort_object_set gave the repository.
        EXPECT_TRUE(std::is_sorted(selection.begin(), selection.end(),
                                   [](const ObjectFile& a, const ObjectFile& b) { return a.key < b.key; }));
    }
}

}  // namespace
}  // namespace kelm
