#include "verbs/object_comparison.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "build/build.hpp"
#include "changescript/change_scripts.hpp"
#include "compare/comparison.hpp"
#include "compare/file_statements.hpp"
#include "config/config.hpp"
#include "db/live_inventory.hpp"
#include "db/query.hpp"
#include "deploy/settings.hpp"
#include "model/error.hpp"
#include "model/parallel.hpp"
#include "model/text.hpp"
#include "plan/replace_rules.hpp"
#include "sql/sql.hpp"
#include "tools/interrupts.hpp"
#include "verbs/held_by_cluster.hpp"
#include "verbs/scratch_build.hpp"
#include "verbs/scratch_selection.hpp"

namespace kelm {



namespace {
// An object the live database holds whose text differs from its file's in
// a way only a build can settle. One the live database lacks is created
// from its text: the comparison after the plan then finds whether the
// server keeps it so.
bool undecided_difference(const ObjectDifference& d, const std::set<ObjectKey>& to_build) {
    return d.action == DiffAction::Alter && to_build.contains(d.key);
}

// Text alone cannot tell an object written otherwise from one that differs,
// and a plan made from text would re-create it on every run.
Error undecided(const std::vector<ObjectDifference>& differences, const std::set<ObjectKey>& to_build,
                const ObjectComparison& comparison) {
    std::string objects;
    std::size_t count = 0;
    for (const auto& d : differences) {
        if (!undecided_difference(d, to_build)) continue;
        ++count;
        objects += "\n  " + display_object_key(d.key);
    }
    return Error(fmt::format(
        "cannot tell whether {} object(s) match their files: their text differs from the live database's, and only "
        "building them in a scratch database shows whether the server keeps them alike, which failed ({}):{}",
        count, comparison.scratch_error.value_or("unknown cause"), objects));
}

void identify_if_needed(ObjectComparison& comparison) {
    if (comparison.role && comparison.database) return;
    DatabaseClient client = connect_database(comparison.source->database);
    identify_run(comparison, client);
}

}  // namespace

ObjectComparison object_comparison(const Source& source, const HelperTools& tools) {
    ObjectComparison comparison;
    comparison.source = &source;
    comparison.tools = &tools;
    return comparison;
}

namespace {

// What the files are read with besides their own text: the settings that
// decide what a text means, and the preflight, which makes what they are
// built against (an extension's operators can take over an unqualified one).
std::string files_reading(const Source& source, DatabaseClient& target, const std::string& database) {
    std::string out;
    if (const auto preflight = preflight_file(source.repo)) {
        std::string text;
        try {
            text = read_sql_file(*preflight);
        } catch (const Error& e) {
            text = e.message();  // the build that runs it fails the same way
        }
        out += fmt::format("preflight {}\n", change_script_checksum(text));
    }
    if (const KelmConfig config = load_config(source.repo); config.database.manages_settings) {
        for (const auto& [name, value] : config.database.settings) out += fmt::format("configured {} = {}\n", name, value);
    } else {
        for (const auto& [name, value] : reading_settings(target, database)) {
            out += fmt::format("database's {} = {}\n", name, value);
        }
    }
    return out;
}

}  // namespace

void identify_run(ObjectComparison& comparison, DatabaseClient& client) {
    auto roles = query_strings(client, "select current_user::text");
    if (roles.empty()) throw Error("querying current_user");
    comparison.role = roles.front();
    auto names = query_strings(client, "select current_database()::text");
    if (names.empty()) throw Error("querying current_database()");
    comparison.database = names.front();
    comparison.cluster_roles = query_cluster_roles(client);
    // Once per run: a later identification (after the plan ran) must not
    // take the proofs of a verification recorded since.
    if (!comparison.proofs_read) {
        comparison.proofs = last_proofs(client);
        comparison.proofs_read = true;
        comparison.reading = files_reading(*comparison.source, client, *comparison.database);
    }
}


namespace {

bool relation_kind(ObjectKind kind) {
    return kind == ObjectKind::Table || kind == ObjectKind::View || kind == ObjectKind::MaterializedView;
}

// Without the server's form: what a relation's file creates beside the
// relation (an index, a trigger, a foreign key, ...) taken out of it as the
// objects the exporter files it as, still in the file's words. Compared by
// text, they may differ in spelling; they are never missing. A file that
// reads as its live text is the exporter's own form and stays whole, as does
// a statement that makes the file's own object too (a table with its inline
// foreign keys). Whether any was taken.
bool take_attached_by_text(ObjectSet& repository, const TextOf& live_text) {
    std::map<ObjectKey, std::string> attached;
    for (ObjectFile& file : repository) {
        if (!relation_kind(file.key.kind)) continue;
        if (const auto live = live_text.find(file.key);
            live != live_text.end() && (*live->second == file.text || same_apart_from_layout(file.text, *live->second))) {
            continue;
        }
        const auto statements = file_statements(file.text);
        if (!statements) continue;
        std::string kept;
        bool moved = false;
        for (const FileStatement& statement : *statements) {
            const DefinedObject* object = nullptr;
            bool own = false;
            for (const DefinedObject& o : statement.objects) {
                if (o.relation && !o.kinds.empty() && o.kinds.front() != file.key.kind && !o.object.name.empty()) {
                    object = &o;
                } else if (!o.relation && std::find(o.kinds.begin(), o.kinds.end(), file.key.kind) != o.kinds.end()) {
                    own = true;
                }
            }
            if (!object) {
                kept += statement.text + ";\n";
                continue;
            }
            const ObjectKey key{object->object.schema.value_or(file.key.schema), object->kinds.front(),
                                object->object.name};
            // Made with the relation, it is there too, in words text cannot
            // tell apart from the exporter's.
            attached[key] += statement.text + ";\n";
            if (own) kept += statement.text + ";\n";
            moved = true;
        }
        if (moved) file.text = std::move(kept);
    }
    if (attached.empty()) return false;
    for (auto& [key, text] : attached) {
        auto it = std::find_if(repository.begin(), repository.end(), [&](const ObjectFile& f) { return f.key == key; });
        if (it != repository.end()) {
            it->text += text;
        } else {
            repository.push_back(ObjectFile{key, std::move(text)});
        }
    }
    sort_object_set(repository);
    return true;
}

std::optional<ObjectKey> built_relation(const std::string& schema, const std::string& name,
                                        const std::set<ObjectKey>& built) {
    for (const ObjectKind kind : {ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView}) {
        ObjectKey key{schema, kind, name};
        if (built.contains(key)) return key;
    }
    return std::nullopt;
}

// The repository's files of what lives with the relations among `keys`: a
// relation's foreign keys, triggers, policies and rules, and the indexes and
// statistics on it. A relation's own file may declare more of them; built
// together, the scratch export files both as one object, as the live export
// does.
void add_attached(const ObjectSet& repository, std::set<ObjectKey>& keys) {
    std::set<std::pair<std::string, std::string>> relations;
    std::vector<std::string> names;
    for (const auto& key : keys) {
        if (relation_kind(key.kind) && relations.emplace(key.schema, key.name).second) {
            names.push_back(fold_ascii_case(key.name));
        }
    }
    if (relations.empty()) return;
    for (const auto& object : repository) {
        const ObjectKey& key = object.key;
        switch (key.kind) {
            case ObjectKind::ForeignKey:
            case ObjectKind::Trigger:
            case ObjectKind::Policy:
            case ObjectKind::Rule:
                if (relations.contains({key.schema, key.name})) keys.insert(key);
                break;
            case ObjectKind::Index:
            case ObjectKind::Statistics: {
                // Only a text that spells one of the names can be on one.
                const std::string text = fold_ascii_case(object.text);
                if (std::none_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return text.find(n) != std::string::npos; })) {
                    break;
                }
                for (const auto& relation : attached_relations(object)) {
                    if (relations.contains(relation)) keys.insert(key);
                }
                break;
            }
            default: break;
        }
    }
}

// Each sequence that a built table's export ties to one of its columns
// (`alter sequence ... owned by`), and that table: a serial column's sequence
// is declared by the table's file.
std::map<ObjectKey, ObjectKey> owned_sequences(const ObjectSet& canonical, const std::set<ObjectKey>& built) {
    std::map<ObjectKey, ObjectKey> out;
    for (const auto& object : canonical) {
        if (object.key.kind != ObjectKind::Table || !built.contains(object.key)) continue;
        const auto statements = file_statements(object.text);
        if (!statements) continue;
        for (const auto& statement : *statements) {
            for (const auto& defined : statement.objects) {
                if (defined.kinds.front() != ObjectKind::Sequence || !defined.relation) continue;
                out.emplace(ObjectKey{defined.object.schema.value_or(object.key.schema), ObjectKind::Sequence,
                                      defined.object.name},
                            object.key);
            }
        }
    }
    return out;
}

// The built file that made `made`, an object of the scratch export that no
// file of its own declares: the relation a foreign key, trigger, policy,
// rule, index or statistics object lives with, or the table that owns a
// sequence.
std::optional<ObjectKey> declaring_file(const ObjectFile& made, const std::set<ObjectKey>& built,
                                        const std::map<ObjectKey, ObjectKey>& owned) {
    switch (made.key.kind) {
        case ObjectKind::ForeignKey:
        case ObjectKind::Trigger:
        case ObjectKind::Policy:
        case ObjectKind::Rule: return built_relation(made.key.schema, made.key.name, built);
        case ObjectKind::Index:
        case ObjectKind::Statistics:
            for (const auto& [schema, name] : attached_relations(made)) {
                if (auto key = built_relation(schema, name, built)) return key;
            }
            return std::nullopt;
        case ObjectKind::Sequence:
            if (auto it = owned.find(made.key); it != owned.end() && built.contains(it->second)) return it->second;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The schemas whose default privileges the repository declares ("pg_global"
// for those declared without a schema, which reach every schema).
std::set<std::string> default_privilege_schemas(const ObjectSet& repository) {
    std::set<std::string> out;
    for (const ObjectFile& file : repository) {
        if (file.key.kind == ObjectKind::DefaultPrivileges) out.insert(file.key.schema);
    }
    return out;
}

// Whether such default privileges reach the object: a kind they grant on,
// in a schema they are declared for.
bool granted_by_default(const std::set<std::string>& schemas, const ObjectKey& key) {
    switch (key.kind) {
        case ObjectKind::Table:
        case ObjectKind::View:
        case ObjectKind::MaterializedView:
        case ObjectKind::Sequence:
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::Aggregate:
        case ObjectKind::Type:
        case ObjectKind::Domain:
        case ObjectKind::Schema:
            return schemas.contains(key.schema) || schemas.contains("pg_global");
        default:
            return false;
    }
}

// Whether the comparison must take `d` to the server: the repository says
// something of the object in its own spelling.
bool unsettled(const ObjectDifference& d, const std::set<ObjectKey>& same) {
    if (cluster_wide(d.key.kind)) return false;
    return d.action == DiffAction::Create || (d.action == DiffAction::Alter && !same.contains(d.key));
}

// The repository in the server's form: each built file's object as the
// export gives it, and what a built file made besides, under the keys the
// export gives them. Fails naming the files whose build made no object of
// their own key, and what a build made that no file declares.
void take_server_form(ObjectSet& desired, const std::set<ObjectKey>& built, const std::set<ObjectKey>& stated,
                      const ObjectSet& canonical, const ObjectSet& empty, std::map<ObjectKey, ObjectKey>& made_by) {
    const TextOf server = texts_of(canonical);
    std::set<ObjectKey> declared;
    for (const auto& object : desired) declared.insert(object.key);
    std::set<ObjectKey> before;
    for (const auto& object : empty) before.insert(object.key);

    std::vector<std::string> lines;
    std::set<ObjectKey> gone;
    for (auto& object : desired) {
        if (!built.contains(object.key) || stated.contains(object.key)) continue;
        if (auto it = server.find(object.key); it != server.end()) {
            object.text = *it->second;
        } else if (is_statement_set_kind(object.key.kind)) {
            gone.insert(object.key);  // it states no more than the server's defaults
        } else {
            lines.push_back(fmt::format("  {}: its statements made no {} (a name written without its schema is "
                                        "created in the first schema of the search path)",
                                        object_file_path(object.key), display_object_key(object.key)));
        }
    }
    std::erase_if(desired, [&](const ObjectFile& object) { return gone.contains(object.key); });

    const auto owned = owned_sequences(canonical, built);
    for (const auto& object : canonical) {
        if (cluster_wide(object.key.kind) || declared.contains(object.key) || before.contains(object.key)) continue;
        if (auto file = declaring_file(object, built, owned)) {
            desired.push_back(object);
            made_by[object.key] = *file;
        } else {
            lines.push_back(fmt::format("  building the repository made {}, which no file declares",
                                        display_object_key(object.key)));
        }
    }
    if (!lines.empty()) {
        throw Error(fmt::format("refusing to compare: {} file(s) or object(s) of the repository are not what the "
                                "server builds from it:\n{}",
                                lines.size(), fmt::join(lines, "\n")));
    }
    sort_object_set(desired);
}

}  // namespace

namespace {

using LiveOf = std::map<ObjectKey, const ObjectFile*>;

LiveOf live_objects_of(const ObjectSet& live) {
    LiveOf out;
    for (const auto& object : live) out.emplace(object.key, &object);
    return out;
}

// A proof's live side: the object's fingerprint, or empty for a file that
// states no more than the server's defaults and so makes no object.
std::string live_fingerprint(const LiveOf& live, const ObjectKey& key) {
    auto it = live.find(key);
    return it == live.end() ? std::string() : object_fingerprint(*it->second);
}

// Takes what the last verification proved and nothing since can have
// changed: each such file's object as the live database holds it (or, for a
// file that makes none, no object), and what such a file made besides. The
// rest is compared as if nothing had been proved.
void take_proved(ObjectComparison& comparison, const ObjectSet& repository, const ObjectSet& live,
                 ObjectSet& desired) {
    if (!comparison.proofs || comparison.proofs->reading != comparison.reading) return;
    const ObjectProofs& proofs = *comparison.proofs;
    const LiveOf live_of = live_objects_of(live);
    std::set<ObjectKey> in_repository;
    std::set<ObjectKey> changed;
    for (const auto& object : repository) {
        in_repository.insert(object.key);
        if (cluster_wide(object.key.kind)) continue;
        auto it = proofs.files.find(object.key);
        if (it == proofs.files.end() || object_fingerprint(object) != it->second.repository_fingerprint ||
            live_fingerprint(live_of, object.key) != it->second.live_fingerprint) {
            changed.insert(object.key);
        }
    }
    // A file is only as proved as everything it made.
    for (const auto& [key, made] : proofs.made) {
        if (live_fingerprint(live_of, key) != made.live_fingerprint) changed.insert(made.by);
    }
    std::vector<ObjectKey> removed;
    for (const auto& [key, proof] : proofs.files) {
        if (!in_repository.contains(key) && !cluster_wide(key.kind)) removed.push_back(key);
    }
    const std::optional<std::set<ObjectKey>> affected = forms_affected(repository, live, changed, removed);
    if (!affected) return;
    auto proved = [&](const ObjectKey& key) {
        return in_repository.contains(key) && !cluster_wide(key.kind) && !affected->contains(key);
    };

    bool any = false;
    std::set<ObjectKey> makes_nothing;
    for (auto& object : desired) {
        if (!proved(object.key)) continue;
        auto it = live_of.find(object.key);
        if (it == live_of.end()) {
            makes_nothing.insert(object.key);
        } else if (object.text != it->second->text) {
            object.text = it->second->text;
            any = true;
        }
    }
    if (!makes_nothing.empty()) {
        std::erase_if(desired, [&](const ObjectFile& object) { return makes_nothing.contains(object.key); });
        any = true;
    }
    std::set<ObjectKey> declared;
    for (const auto& object : desired) declared.insert(object.key);
    for (const auto& [key, made] : proofs.made) {
        if (!proved(made.by) || declared.contains(key)) continue;
        desired.push_back(*live_of.at(key));
        comparison.made_by[key] = made.by;
        any = true;
    }
    if (any) sort_object_set(desired);
}

}  // namespace

ObjectProofs proofs_of(const ObjectComparison& comparison, const ObjectSet& repository, const ObjectSet& live) {
    const LiveOf live_of = live_objects_of(live);
    ObjectProofs proofs;
    proofs.reading = comparison.reading;
    for (const auto& object : repository) {
        // Of the cluster's objects, a role is recorded only so that a later
        // run knows the repository declared it: it is never taken as proved.
        if (cluster_wide(object.key.kind) && object.key.kind != ObjectKind::Role) continue;
        proofs.files[object.key] = ProvedFile{object_fingerprint(object), live_fingerprint(live_of, object.key)};
    }
    for (const auto& [key, by] : comparison.made_by) {
        if (live_of.contains(key)) proofs.made[key] = ProvedMade{live_fingerprint(live_of, key), by};
    }
    return proofs;
}

void check_repository_files(const ObjectSet& repository, const ObjectSet& live,
                            const std::optional<ObjectProofs>& proofs, const std::optional<std::string>& database) {
    const TextOf live_text = texts_of(live);
    ObjectSet differing;
    for (const auto& object : repository) {
        auto it = live_text.find(object.key);
        if (it != live_text.end() && (*it->second == object.text || same_apart_from_layout(object.text, *it->second))) {
            continue;
        }
        if (proofs) {
            auto proof = proofs->files.find(object.key);
            if (proof != proofs->files.end() && proof->second.repository_fingerprint == object_fingerprint(object)) {
                continue;
            }
        }
        differing.push_back(object);
    }
    check_statement_placement(differing, database);
}

std::vector<ObjectDifference> compare_objects(ObjectComparison& comparison, const ObjectSet& repository,
                                              const ObjectSet& live) {
    const TextOf live_text = texts_of(live);
    // Proofs can only matter where a text differs; a repository in the
    // exporter's form is compared without a connection of its own.
    const bool texts_differ = [&] {
        if (repository.size() != live.size()) return true;
        return std::any_of(repository.begin(), repository.end(), [&](const ObjectFile& object) {
            auto it = live_text.find(object.key);
            return it == live_text.end() || *it->second != object.text;
        });
    }();
    if (texts_differ) identify_if_needed(comparison);
    if (!comparison.files_checked) {
        check_repository_files(repository, live, comparison.proofs, comparison.database);
        comparison.files_checked = true;
    }
    ObjectSet desired = repository;
    declare_directory_schemas(desired, live);
    std::set<ObjectKey> stated;  // schemas their directories declare: never taken from a build
    if (desired.size() != repository.size()) {
        const TextOf given = texts_of(repository);
        for (const auto& object : desired) {
            if (!given.contains(object.key)) stated.insert(object.key);
        }
    }

    comparison.made_by.clear();
    // What was proved carries its live text before anything is parsed.
    if (texts_differ) take_proved(comparison, repository, live, desired);
    std::vector<ObjectDifference> differences = diff_objects(desired, live);
    const TextOf desired_text = texts_of(desired);
    std::set<ObjectKey> same;
    if (std::any_of(differences.begin(), differences.end(),
                    [](const ObjectDifference& d) { return d.action == DiffAction::Alter; })) {
        identify_if_needed(comparison);
        // Each decision parses both texts: on every core.
        std::vector<char> found_same(differences.size(), 0);
        for_each_index_in_parallel(differences.size(), [&](std::size_t i) {
            const ObjectDifference& d = differences[i];
            found_same[i] = d.action == DiffAction::Alter &&
                            same_definition_owned_by(d.key.kind, *desired_text.at(d.key), *live_text.at(d.key),
                                                     *comparison.role);
        });
        for (std::size_t i = 0; i < differences.size(); ++i) {
            if (found_same[i]) same.insert(differences[i].key);
        }
    }
    // Default privileges the repository declares give a new object grants
    // that no file of its own states: its text alone does not tell what a
    // build of it holds.
    if (const auto schemas = default_privilege_schemas(desired); !schemas.empty()) {
        std::erase_if(same, [&](const ObjectKey& key) { return granted_by_default(schemas, key); });
    }
    for (auto& object : desired) {
        if (same.contains(object.key)) object.text = *live_text.at(object.key);
    }
    std::set<ObjectKey> to_build;
    for (const auto& d : differences) {
        if (unsettled(d, same) && !stated.contains(d.key)) to_build.insert(d.key);
    }
    // Whatever else is said, an object found the same carries the live text,
    // so text alone never re-plans it.
    auto settle = [&](ObjectSet& set, std::vector<ObjectDifference>& found) {
        std::set<ObjectKey> differing;
        for (const auto& d : found) differing.insert(d.key);
        for (auto& object : set) {
            if (differing.contains(object.key)) continue;
            if (auto it = live_text.find(object.key); it != live_text.end()) object.text = *it->second;
        }
    };
    std::erase_if(differences, [&](const ObjectDifference& d) { return same.contains(d.key); });
    const bool declares_roles = std::any_of(differences.begin(), differences.end(), [](const ObjectDifference& d) {
        return d.action != DiffAction::Drop && d.key.kind == ObjectKind::Role;
    });
    if (declares_roles) identify_if_needed(comparison);
    auto without_held_roles = [&](std::vector<ObjectDifference> found) {
        // Once a verification is proved, a role is dropped only when the
        // repository it proved declared it.
        std::optional<std::set<std::string>> declared_before;
        if (std::any_of(found.begin(), found.end(), [](const ObjectDifference& d) {
                return d.action == DiffAction::Drop && d.key.kind == ObjectKind::Role;
            })) {
            identify_if_needed(comparison);
            if (comparison.proofs) {
                declared_before.emplace();
                for (const auto& [key, proof] : comparison.proofs->files) {
                    if (key.kind == ObjectKind::Role) declared_before->insert(key.name);
                }
            }
        }
        settle_held_by_cluster(comparison.source->database, comparison.cluster_roles, desired, live,
                               declared_before, comparison.role, found);
        return found;
    };
    if (to_build.empty()) {
        settle(desired, differences);
        differences = without_held_roles(std::move(differences));
        comparison.desired = std::move(desired);
        return differences;
    }

    add_attached(desired, to_build);
    const bool uncovered = std::any_of(to_build.begin(), to_build.end(),
                                       [&](const ObjectKey& key) { return !comparison.covered.contains(key); });
    if (uncovered && !comparison.scratch_failed) {
        std::set<ObjectKey> wanted = comparison.covered;
        wanted.insert(to_build.begin(), to_build.end());
        BuildFailure failed;
        try {
            CanonicalBuild built = build_canonical_for(comparison, desired, wanted, failed);
            comparison.canonical = std::move(built.canonical);
            comparison.empty = std::move(built.empty);
            comparison.covered = std::move(built.covered);
            comparison.built_views = std::move(built.views);
        } catch (const Error& e) {
            throw_if_interrupted();  // an interrupt is never a reason to compare by text
            throw_if_server_lost(comparison);  // nor is a server that went away
            // Text from files the server would not build makes no plan that
            // could run: say which file, before anything runs.
            if (comparison.must_decide && failed.statements) {
                throw Error(fmt::format("refusing to plan: the repository's files do not build: {}", e.message()));
            }
            comparison.scratch_failed = true;
            comparison.scratch_error = e.message();
            if (!comparison.must_decide) {
                std::fputs(fmt::format("note: comparing by text only, so differences may be only in spelling: the "
                                       "repository could not be built in a scratch database to normalise it "
                                       "through the server ({}).\n",
                                       e.message())
                               .c_str(),
                           stderr);
            }
        }
    }
    if (!comparison.canonical) {
        if (take_attached_by_text(desired, live_text)) {
            differences = diff_objects(desired, live);
            std::erase_if(differences, [&](const ObjectDifference& d) { return same.contains(d.key); });
        }
        settle(desired, differences);
        differences = without_held_roles(std::move(differences));
        if (comparison.must_decide && comparison.scratch_failed &&
            std::any_of(differences.begin(), differences.end(),
                        [&](const ObjectDifference& d) { return undecided_difference(d, to_build); })) {
            throw undecided(differences, to_build, comparison);
        }
        comparison.desired = std::move(desired);
        return differences;
    }

    take_server_form(desired, to_build, stated, *comparison.canonical, comparison.empty, comparison.made_by);
    differences = diff_objects(desired, live);
    settle(desired, differences);
    differences = without_held_roles(std::move(differences));
    comparison.desired = std::move(desired);
    return differences;
}

}  // namespace kelm
