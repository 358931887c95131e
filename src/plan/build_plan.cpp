#include "plan/build_plan.hpp"

#include <algorithm>
#include <map>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "compare/diff.hpp"
#include "compare/roles.hpp"
#include "compare/table_analysis.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/drop_sql.hpp"
#include "plan/forward_sql.hpp"
#include "plan/ordering.hpp"
#include "plan/phasing.hpp"
#include "plan/replace_rules.hpp"
#include "plan/roles.hpp"
#include "plan/sequence_values.hpp"
#include "plan/statements.hpp"
#include "plan/inheritance.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using Lookup = std::map<ObjectKey, std::string_view>;

Lookup lookup_of(const ObjectSet& set) {
    Lookup out;
    for (const auto& file : set) out.emplace(file.key, file.text);
    return out;
}

std::string_view text_of(const Lookup& lookup, const ObjectKey& key) {
    auto it = lookup.find(key);
    return it == lookup.end() ? std::string_view{} : it->second;
}


using Inverter = std::optional<std::string> (*)(std::string_view);

Inverter statement_set_inverter(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::RoleMemberships: return revoke_membership_sql;
        case ObjectKind::Settings: return reset_setting_sql;
        case ObjectKind::DefaultPrivileges: return invert_default_privilege;
        default: return nullptr;
    }
}

bool holds(const std::vector<std::string>& statements, const std::string& statement) {
    return std::any_of(statements.begin(), statements.end(),
                       [&](const std::string& s) { return same_sql(s, statement); });
}

// The statements that turn the live set into the desired one: inverses of
// the live-only statements, then the desired-only ones. A live-only statement
// without an inverse would stay, as would one `keep` keeps, so why is
// returned in `stuck` instead.
// Why a live-only statement must stay: the member of a membership that
// another database of the cluster uses.
using Keeper = std::function<std::optional<std::string>(const std::string& statement)>;

std::string statement_set_sql(Inverter invert, std::string_view desired, std::string_view current,
                              std::vector<std::string>& stuck, const Keeper& keep) {
    const auto d = statement_texts(desired);
    const auto c = statement_texts(current);
    std::vector<std::string> out;
    for (const auto& s : c) {
        if (holds(d, s)) continue;
        if (auto why = keep(s)) {
            stuck.push_back(fmt::format("the live statement {} stays: {}", s, *why));
            continue;
        }
        if (auto inverse = invert(s)) {
            out.push_back(std::move(*inverse));
        } else {
            stuck.push_back(fmt::format("kelm cannot undo the live statement {}", s));
        }
    }
    for (const auto& s : d) {
        if (!holds(c, s)) out.push_back(s);
    }
    return fmt::format("{}", fmt::join(out, "\n\n"));
}

// Whether an index or statistics file can name one of `lowered_names` at
// all: spelt in any case, or with its quotes doubled; a text with a Unicode
// escape (U&"...") may spell any name and is always read. Other kinds are
// attached by their key alone.
bool may_name_any(const ObjectFile& file, const std::vector<std::string>& lowered_names) {
    if (file.key.kind != ObjectKind::Index && file.key.kind != ObjectKind::Statistics) return true;
    if (file.text.find('&') != std::string::npos) return true;
    const std::string text = fold_ascii_case(file.text);
    for (const auto& name : lowered_names) {
        if (text.find(name) != std::string::npos) return true;
    }
    return false;
}

// A relation dropped and created anew loses its indexes, triggers, rules and
// statistics: their desired definitions are created after it, in place of
// whatever their own differences planned.
void recreate_attached(std::vector<PlanItem>& forward, std::vector<PlanItem>& drops,
                       const std::vector<std::size_t>& recreated, const ObjectSet& desired, const ObjectSet& current) {
    std::set<ObjectKey> replaced;
    if (recreated.empty()) return;
    // Each file is parsed once, whatever the number of relations re-created.
    using Attached = std::map<std::pair<std::string, std::string>, std::vector<const ObjectFile*>>;
    std::vector<std::string> names;
    for (std::size_t i : recreated) {
        std::string name = fold_ascii_case(forward[i].name);
        std::string doubled;
        for (const char c : name) {
            doubled += c;
            if (c == '"') doubled += '"';
        }
        names.push_back(std::move(name));
        if (doubled != names.back()) names.push_back(std::move(doubled));
    }
    auto attachments = [&](const ObjectSet& set) {
        Attached out;
        for (const auto& file : set) {
            if (file.key.kind != ObjectKind::Index && file.key.kind != ObjectKind::Statistics &&
                file.key.kind != ObjectKind::Trigger && file.key.kind != ObjectKind::Rule) {
                continue;
            }
            if (!may_name_any(file, names)) continue;
            for (auto& relation : attached_relations(file)) out[std::move(relation)].push_back(&file);
        }
        return out;
    };
    const Attached desired_attached = attachments(desired);
    const Attached current_attached = attachments(current);
    for (std::size_t i : recreated) {
        PlanItem& item = forward[i];
        const std::pair<std::string, std::string> relation{item.schema, item.name};
        // In set order, and each file once, as a scan of the set would give.
        std::set<const ObjectFile*> seen;
        if (auto it = desired_attached.find(relation); it != desired_attached.end()) {
            for (const ObjectFile* file : it->second) {
                if (!seen.insert(file).second) continue;
                item.statement.sql = fmt::format("{}\n\n{}", trim_white_space_end(item.statement.sql),
                                                 trim_white_space_end(file->text));
                replaced.insert(file->key);
            }
        }
        if (auto it = current_attached.find(relation); it != current_attached.end()) {
            for (const ObjectFile* file : it->second) replaced.insert(file->key);
        }
    }
    if (replaced.empty()) return;
    std::vector<bool> keep(forward.size(), true);
    for (std::size_t i = 0; i < forward.size(); ++i) keep[i] = !replaced.contains(forward[i].statement.object);
    for (std::size_t i : recreated) keep[i] = true;
    std::vector<PlanItem> kept;
    for (std::size_t i = 0; i < forward.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(forward[i]));
    }
    forward = std::move(kept);
    std::erase_if(drops, [&](const PlanItem& item) { return replaced.contains(item.statement.object); });
}

// An index, trigger, rule or statistics object goes with the relation it is
// on: where the plan drops that relation too (removed, or made another kind
// of relation under its name), a drop of its own would find nothing.
void omit_drops_of_attached(std::vector<PlanItem>& drops, const ObjectSet& current) {
    std::set<std::pair<std::string, std::string>> relations;
    for (const PlanItem& item : drops) {
        if (item.kind == ObjectKind::Table || item.kind == ObjectKind::View ||
            item.kind == ObjectKind::MaterializedView) {
            relations.emplace(item.schema, item.name);
        }
    }
    if (relations.empty()) return;
    std::set<ObjectKey> gone;
    for (const ObjectFile& file : current) {
        if (file.key.kind != ObjectKind::Index && file.key.kind != ObjectKind::Statistics &&
            file.key.kind != ObjectKind::Trigger && file.key.kind != ObjectKind::Rule) {
            continue;
        }
        const auto on = attached_relations(file);
        if (!on.empty() && std::all_of(on.begin(), on.end(), [&](const auto& r) { return relations.contains(r); })) {
            gone.insert(file.key);
        }
    }
    std::erase_if(drops, [&](const PlanItem& item) { return gone.contains(item.statement.object); });
}

constexpr std::string_view kReadsBackOtherwise =
    "the server prints a minus before a cast number (-1::int) as (- 1), which it reads back as the constant "
    "-1, so what the plan makes would never read as the file does: write the number as '-1'::integer or "
    "(-1)::integer";

// Whether the server's form of a definition holds such a minus: "(- 1)", a
// minus and a number apart, in parentheses of their own. A constant the
// server prints itself is never spelled so ("(-1.5)", "'-1'::integer").
bool reads_back_otherwise(std::string_view text) {
    if (text.find("(- ") == std::string_view::npos) return false;
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(text));
    } catch (const Error&) {
        return false;
    }
    const auto tokens = scanned->tokens();
    for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
        if (tokens[i]->token == PG_QUERY__TOKEN__ASCII_40 && tokens[i + 1]->token == PG_QUERY__TOKEN__ASCII_45 &&
            (tokens[i + 2]->token == PG_QUERY__TOKEN__ICONST || tokens[i + 2]->token == PG_QUERY__TOKEN__FCONST) &&
            tokens[i + 3]->token == PG_QUERY__TOKEN__ASCII_41 && tokens[i + 1]->end < tokens[i + 2]->start) {
            return true;
        }
    }
    return false;
}

// The other databases that use `role`, when any ("a, b").
std::optional<std::string> other_users(const ClusterRoles& roles, const std::string& role) {
    auto it = roles.find(role);
    if (it == roles.end() || it->second.other_databases.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(it->second.other_databases, ", "));
}

// The members a GRANT of roles names.
std::vector<std::string> membership_members(const std::string& statement) {
    std::vector<std::string> out;
    const auto parsed = try_parse_sql(statement);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_GRANT_ROLE_STMT) return out;
    const auto& grant = *node->grant_role_stmt;
    for (std::size_t i = 0; i < grant.n_grantee_roles; ++i) {
        const PgQuery__Node* member = grant.grantee_roles[i];
        if (member && member->node_case == PG_QUERY__NODE__NODE_ROLE_SPEC && member->role_spec->rolename) {
            out.emplace_back(member->role_spec->rolename);
        }
    }
    return out;
}

// A role file's statements with its CREATE ROLE made safe against another
// apply creating the same role at the same moment (the cluster's roles are
// everyone's): the second one waits for the first and then finds it there.
std::string role_creation_sql(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return std::string(text);
    std::vector<std::string> out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        std::string statement = statement_slice_text(text, *raw);
        if (raw->stmt && raw->stmt->node_case == PG_QUERY__NODE__NODE_CREATE_ROLE_STMT) {
            std::string tag = "kelm";
            while (statement.find("$" + tag + "$") != std::string::npos) tag += "_";
            statement = fmt::format("do ${0}$ begin\n\t{1}\nexception when duplicate_object or unique_violation then "
                                    "null;\nend ${0}$;",
                                    tag, statement);
        }
        out.push_back(std::move(statement));
    }
    return fmt::format("{}", fmt::join(out, "\n"));
}

// Kinds whose alteration replaces or re-creates the object, so that what it
// depended on before is free once it ran.
bool replaced_when_altered(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::View:
        case ObjectKind::MaterializedView:
        case ObjectKind::Trigger:
        case ObjectKind::Index:
        case ObjectKind::ForeignKey:
        case ObjectKind::Policy:
        case ObjectKind::Rule:
        case ObjectKind::Statistics:
            return true;
        default:
            return false;
    }
}

LiveDependencies without_dependents(const LiveDependencies& dependencies, const std::set<ObjectKey>& dropped) {
    if (dropped.empty()) return dependencies;
    LiveDependencies out;
    for (const auto& [key, list] : dependencies) {
        auto& kept = out[key];
        for (const auto& dependent : list) {
            if (!dependent.key || !dropped.contains(*dependent.key)) kept.push_back(dependent);
        }
    }
    return out;
}

// The names one object takes among those the server keeps apart: a
// relation's name is a type's too (its row type), and routines share theirs.
std::vector<int> name_spaces(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Table:
        case ObjectKind::View:
        case ObjectKind::MaterializedView: return {0, 1};
        case ObjectKind::Index:
        case ObjectKind::Sequence: return {0};
        case ObjectKind::Type:
        case ObjectKind::Domain: return {1};
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::Aggregate: return {2};
        default: return {};
    }
}

// The sequences of a table text's identity columns, by the name each gives
// or the server's own: (schema, name).
std::vector<std::pair<std::string, std::string>> identity_sequences(std::string_view text, const ObjectKey& table) {
    std::vector<std::pair<std::string, std::string>> out;
    if (text.find("identity") == std::string_view::npos && text.find("IDENTITY") == std::string_view::npos) return out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        if (!raw->stmt || raw->stmt->node_case != PG_QUERY__NODE__NODE_CREATE_STMT) continue;
        const PgQuery__CreateStmt& create = *raw->stmt->create_stmt;
        for (std::size_t i = 0; i < create.n_table_elts; ++i) {
            const PgQuery__Node* element = create.table_elts[i];
            if (!element || element->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF || !element->column_def->colname) continue;
            const PgQuery__ColumnDef& column = *element->column_def;
            for (std::size_t k = 0; k < column.n_constraints; ++k) {
                const PgQuery__Node* c = column.constraints[k];
                if (!c || c->node_case != PG_QUERY__NODE__NODE_CONSTRAINT ||
                    c->constraint->contype != PG_QUERY__CONSTR_TYPE__CONSTR_IDENTITY) {
                    continue;
                }
                std::pair<std::string, std::string> name{table.schema,
                                                         server_chosen_name(table.name, column.colname, "seq")};
                for (std::size_t o = 0; o < c->constraint->n_options; ++o) {
                    const PgQuery__Node* option = c->constraint->options[o];
                    if (!option || option->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !option->def_elem->defname ||
                        std::string_view(option->def_elem->defname) != "sequence_name" || !option->def_elem->arg ||
                        option->def_elem->arg->node_case != PG_QUERY__NODE__NODE_LIST) {
                        continue;
                    }
                    const auto parts =
                        string_node_texts({option->def_elem->arg->list->items, option->def_elem->arg->list->n_items});
                    if (parts.size() == 1) name.second = parts[0];
                    if (parts.size() == 2) name = {parts[0], parts[1]};
                }
                out.push_back(std::move(name));
            }
        }
    }
    return out;
}

// A dropped object whose name a created one takes (a view become a
// materialized view, a procedure a function, an index a table's key of its
// name, a sequence an identity column's) is dropped before anything is
// created, with what the plan drops that depends on it: after, the creation
// would find the name taken.
void take_names_first(const std::vector<ObjectDifference>& differences, const Lookup& desired_text,
                      const std::set<ObjectKey>& dropped, const LiveDependencies& dependencies,
                      std::set<ObjectKey>& dropped_first) {
    if (dropped.empty()) return;
    // A table's keys are read only when an index goes that one may replace.
    const bool index_dropped = std::any_of(dropped.begin(), dropped.end(),
                                           [](const ObjectKey& key) { return key.kind == ObjectKind::Index; });
    const bool sequence_dropped = std::any_of(dropped.begin(), dropped.end(),
                                              [](const ObjectKey& key) { return key.kind == ObjectKind::Sequence; });
    std::set<std::tuple<int, std::string, std::string>> taken;  // name space, schema, name
    for (const auto& d : differences) {
        if (d.action == DiffAction::Drop) continue;
        if (d.action == DiffAction::Create) {
            for (int space : name_spaces(d.key.kind)) taken.emplace(space, d.key.schema, d.key.name);
        }
        if (index_dropped && d.key.kind == ObjectKind::Table) {
            for (const auto& constraint : table_constraint_texts(text_of(desired_text, d.key))) {
                if (constraint.name && constraint.contype != 'c' && constraint.contype != 'f') {
                    taken.emplace(0, d.key.schema, *constraint.name);
                }
            }
        }
        if (sequence_dropped && d.key.kind == ObjectKind::Table) {
            for (auto& [schema, name] : identity_sequences(text_of(desired_text, d.key), d.key)) {
                taken.emplace(0, std::move(schema), std::move(name));
            }
        }
    }
    if (taken.empty()) return;
    std::vector<ObjectKey> pending;
    for (const auto& key : dropped) {
        for (int space : name_spaces(key.kind)) {
            if (taken.contains({space, key.schema, key.name})) pending.push_back(key);
        }
    }
    while (!pending.empty()) {
        const ObjectKey key = std::move(pending.back());
        pending.pop_back();
        if (!dropped_first.insert(key).second) continue;
        if (auto it = dependencies.find(key); it != dependencies.end()) {
            for (const auto& dependent : it->second) {
                if (dependent.key && dropped.contains(*dependent.key)) pending.push_back(*dependent.key);
            }
        }
    }
}

// The names (schema, name) in the relations' name space that the plan's new
// relations take, with the object whose creation takes each: the relation's
// own, and a new table's key indexes.
std::vector<std::pair<std::pair<std::string, std::string>, ObjectKey>> names_created(
    const std::vector<ObjectDifference>& differences, const Lookup& desired_text) {
    std::vector<std::pair<std::pair<std::string, std::string>, ObjectKey>> out;
    for (const auto& d : differences) {
        if (d.action != DiffAction::Create) continue;
        const auto spaces = name_spaces(d.key.kind);
        if (std::find(spaces.begin(), spaces.end(), 0) == spaces.end()) continue;
        out.push_back({{d.key.schema, d.key.name}, d.key});
        if (d.key.kind != ObjectKind::Table) continue;
        for (const auto& constraint : table_constraint_texts(text_of(desired_text, d.key))) {
            if (constraint.name && constraint.contype != 'c' && constraint.contype != 'f') {
                out.push_back({{d.key.schema, *constraint.name}, d.key});
            }
        }
    }
    return out;
}

// What holds the name in the live database, unless the plan drops it: a
// relation, index or sequence of the export, or a table key's index.
std::optional<std::string> live_relation_named(const Lookup& live, const LiveConstraints& constraints,
                                               const std::string& schema, const std::string& name,
                                               const std::set<ObjectKey>& dropped) {
    for (ObjectKind kind : {ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView, ObjectKind::Sequence,
                            ObjectKind::Index}) {
        const ObjectKey key{schema, kind, name};
        if (dropped.contains(key)) continue;
        if (live.contains(key)) return display_object_key(key);
    }
    for (const auto& [table, keys] : constraints) {
        if (table.first != schema || dropped.contains(ObjectKey{table.first, ObjectKind::Table, table.second})) continue;
        const bool held = keys.primary_key == name ||
                          std::find(keys.unique.begin(), keys.unique.end(), name) != keys.unique.end() ||
                          std::find(keys.exclusion.begin(), keys.exclusion.end(), name) != keys.exclusion.end();
        if (held) return fmt::format("a key of table {}", qualified_name(table.first, table.second));
    }
    return std::nullopt;
}

}  // namespace

Plan build_plan(const ObjectSet& desired, const ObjectSet& current, const LiveDependencies& dependencies,
                const LiveRoutines& routines, const LiveConstraints& constraints, const ClusterRoles& roles,
                const ViewTypes& views, bool phased, std::vector<PlanRefusal>* refusals) {
    const std::vector<ObjectDifference> differences = diff_objects(desired, current);
    std::vector<std::string> lines;   // the failing check's, one per object
    std::vector<ObjectKey> refusing;  // the keys of `lines`
    std::optional<std::string> first;  // the first refusal, thrown once every check ran
    auto refuse = [&](std::string message) {
        if (!refusals) throw Error(std::move(message));
        refusals->push_back(PlanRefusal{message, std::move(refusing)});
        if (!first) first = std::move(message);
        refusing.clear();
        lines.clear();
    };
    const Lookup desired_text = lookup_of(desired);
    const Lookup current_text = lookup_of(current);

    // Nothing that loses data or definitions is ever planned.
    for (const auto& d : differences) {
        if (!loses_rows(d)) continue;
        lines.push_back(fmt::format("  {} {}{}", diff_action_name(d.action), display_object_key(d.key),
                                    d.detail.empty() ? "" : " \u2014 " + d.detail));
        refusing.push_back(d.key);
    }
    if (!lines.empty()) {
        refuse(fmt::format(
            "refusing to plan: {} destructive change(s) and no change script covers them. Author each as a "
            "change-script macro (table_drop, column_drop, column_retype, enum_remove_values), or restore the "
            "file(s):\n{}",
            lines.size(), join(lines, "\n")));
    }

    // Generated drops use no CASCADE, so every dependent must go too: be
    // dropped by the plan, or replaced by it before the drops run (a
    // trigger pointed at another function, a view on another query).
    std::set<ObjectKey> dropped;
    std::set<ObjectKey> replaced;
    std::set<ObjectKey> altered_tables;
    for (const auto& d : differences) {
        if (d.action == DiffAction::Drop) dropped.insert(d.key);
        if (d.action == DiffAction::Alter && replaced_when_altered(d.key.kind)) replaced.insert(d.key);
        if (d.action == DiffAction::Alter && d.key.kind == ObjectKind::Table) altered_tables.insert(d.key);
    }
    // A column default or a check of a table the plan alters, when the
    // table's desired text names the dropped object nowhere: the alteration
    // changes or drops that default, or drops and adds that check anew,
    // before the drops run (a serial column's sequence dropped with its
    // default, a check calling a function under its new name).
    auto default_goes = [&](const LiveDependent& dependent, const ObjectKey& gone) {
        return dependent.key && altered_tables.contains(*dependent.key) &&
               (dependent.label.starts_with("default value ") || dependent.label.starts_with("table constraint ")) &&
               !names_word(text_of(desired_text, *dependent.key), gone.name);
    };
    for (const auto& d : differences) {
        if (d.action != DiffAction::Drop) continue;
        auto it = dependencies.find(d.key);
        if (it == dependencies.end()) continue;
        std::vector<std::string> labels;
        for (const auto& dependent : it->second) {
            if (default_goes(dependent, d.key)) continue;
            if (!dependent.key || (!dropped.contains(*dependent.key) && !replaced.contains(*dependent.key))) {
                labels.push_back(dependent.label);
            }
        }
        if (!labels.empty()) {
            lines.push_back(fmt::format("  drop {} \u2014 depended on by {}", display_object_key(d.key),
                                        fmt::join(labels, ", ")));
            refusing.push_back(d.key);
        }
    }
    if (!lines.empty()) {
        refuse(fmt::format(
            "refusing to plan: {} drop(s) have dependents not also being dropped (dropping them would require "
            "CASCADE):\n{}\nInclude the dependents in the change, or handle them explicitly.",
            lines.size(), join(lines, "\n")));
    }

    // A relation the plan creates, or the index of a new table's key, takes a
    // name that relations, indexes and sequences share in their schema: one
    // the database holds for another object that stays makes the plan fail
    // when it runs. The scratch database, which holds only what it built,
    // may have named it freely (a serial column's sequence, an unnamed key).
    for (const auto& [name, creator] : names_created(differences, desired_text)) {
        if (dropped.contains(ObjectKey{name.first, ObjectKind::Index, name.second})) continue;
        if (auto holder = live_relation_named(current_text, constraints, name.first, name.second, dropped)) {
            lines.push_back(fmt::format("  create {} \u2014 it takes the name \"{}\", which {} holds in the database",
                                        display_object_key(creator), name.second, *holder));
            refusing.push_back(creator);
        }
    }
    if (!lines.empty()) {
        refuse(fmt::format("refusing to plan: {} new object(s) take a name the database holds for another:\n{}\n"
                           "Name the new object (or its key) otherwise in its file.",
                           lines.size(), join(lines, "\n")));
    }

    // What the plan drops depends on nothing any more: an object replaced or
    // re-created by the plan is judged without the dependents that go with
    // it, and those are dropped first.
    const LiveDependencies remaining = without_dependents(dependencies, dropped);
    std::set<ObjectKey> dropped_first;

    std::vector<PlanItem> enum_values;
    std::vector<PlanItem> forward;
    std::vector<PlanItem> drops;
    std::vector<std::size_t> recreated;  // forward items that drop and re-create a relation
    // A table that ties a sequence anew differs from its live self (a
    // sequence has one owner): those ties are among the differing tables.
    const std::set<std::string> tied_sequences = [&] {
        std::vector<std::string_view> texts;
        for (const auto& d : differences) {
            if (d.key.kind == ObjectKind::Table && d.action != DiffAction::Drop) {
                texts.push_back(text_of(desired_text, d.key));
            }
        }
        return sequences_tied_in(texts);
    }();
    for (const auto& d : differences) {
        const ObjectKey& key = d.key;
        auto item = [&](std::string sql) { return PlanItem{key.schema, key.name, key.kind, PlanStatement{key, std::move(sql)}}; };
        const std::string_view want = text_of(desired_text, key);
        const std::string_view have = text_of(current_text, key);
        if (d.action != DiffAction::Drop && reads_back_otherwise(want)) {
            lines.push_back(fmt::format("  {} {} \u2014 {}", diff_action_name(d.action), display_object_key(key),
                                        kReadsBackOtherwise));
            refusing.push_back(key);
            continue;
        }
        if (Inverter invert = statement_set_inverter(key.kind)) {
            std::vector<std::string> stuck;
            const Keeper keep = [&](const std::string& statement) -> std::optional<std::string> {
                if (key.kind != ObjectKind::RoleMemberships) return std::nullopt;
                for (const auto& member : membership_members(statement)) {
                    if (auto users = other_users(roles, member)) {
                        return fmt::format("its member \"{}\" is used by database(s) {}", member, *users);
                    }
                }
                return std::nullopt;
            };
            // Memberships and settings as the statements leave them, one
            // per statement.
            const std::optional<std::string> wanted = statements_as_left(key.kind, want);
            const std::optional<std::string> held = statements_as_left(key.kind, have);
            std::string sql = statement_set_sql(invert, wanted ? std::string_view(*wanted) : want,
                                                held ? std::string_view(*held) : have, stuck, keep);
            for (const auto& s : stuck) {
                lines.push_back(fmt::format("  {} {} \u2014 {}", diff_action_name(d.action), display_object_key(key), s));
                refusing.push_back(key);
            }
            if (!sql.empty()) forward.push_back(item(std::move(sql)));
            continue;
        }
        switch (d.action) {
            case DiffAction::Create:
                if (auto role = roles.find(key.name); key.kind == ObjectKind::Role && role != roles.end()) {
                    // Another database of the cluster declared it first.
                    auto result = existing_role_sql(key.name, want, role->second);
                    if (!result.refused && !result.text.empty()) {
                        if (auto users = other_users(roles, key.name)) {
                            result = {true, fmt::format("the role belongs to the cluster, and database(s) {} use it as "
                                                        "it is; kelm does not alter it for them: declare it as it is, "
                                                        "or alter it by hand",
                                                        *users)};
                        }
                    }
                    if (result.refused) {
                        lines.push_back(fmt::format("  {} {} \u2014 {}", diff_action_name(d.action),
                                                    display_object_key(key), result.text));
                        refusing.push_back(key);
                    } else if (!result.text.empty()) {
                        forward.push_back(item(std::move(result.text)));
                    }
                    break;
                }
                if (key.kind == ObjectKind::Role) {
                    forward.push_back(item(role_creation_sql(want)));
                } else if (key.kind == ObjectKind::Function || key.kind == ObjectKind::Procedure) {
                    forward.push_back(item(overloads_created_together(want)));
                } else if (key.kind == ObjectKind::Schema) {
                    forward.push_back(item(schema_creation_sql(key.schema, want)));
                } else {
                    forward.push_back(item(std::string(want)));
                }
                break;
            case DiffAction::Drop:
                if (key.kind == ObjectKind::Role) {
                    if (auto users = other_users(roles, key.name)) {
                        lines.push_back(fmt::format("  drop {} \u2014 the role belongs to the cluster, and database(s) "
                                                    "{} use it",
                                                    display_object_key(key), *users));
                        refusing.push_back(key);
                        break;
                    }
                    // The server would refuse the drop while the role holds
                    // what no plan takes from it.
                    if (auto role = roles.find(key.name); role != roles.end() && !role->second.held_unexported.empty()) {
                        lines.push_back(fmt::format("  drop {} \u2014 the role still holds what kelm does not manage: "
                                                    "{}; reassign or revoke it by hand first",
                                                    display_object_key(key), join(role->second.held_unexported, ", ")));
                        refusing.push_back(key);
                        break;
                    }
                }
                if (auto sql = drop_sql(d, have, routines)) {
                    drops.push_back(item(std::move(*sql)));
                } else {
                    // execute_sql takes no DDL: a table has a macro of its
                    // own, anything else is dropped by hand.
                    lines.push_back(fmt::format("  drop {} \u2014 kelm generates no drop for this object kind; {}",
                                                display_object_key(key),
                                                key.kind == ObjectKind::Table
                                                    ? "author it as a table_drop change-script line"
                                                    : "drop it by hand (a change script's execute_sql takes no DDL)"));
                    refusing.push_back(key);
                }
                break;
            case DiffAction::Alter: {
                auto result = forward_sql(d, want, have, routines, constraints, remaining, tied_sequences, views);
                if (!result.refused) {
                    // What the plan drops that depends on the object, or on
                    // a table's keys (through their indexes, named as the
                    // keys are), is dropped first: the alteration may drop
                    // what it needs.
                    std::vector<ObjectKey> needed{key};
                    if (key.kind == ObjectKind::Table) {
                        const TableConstraintNames keys = live_table_constraints(constraints, key.schema, key.name);
                        if (keys.primary_key) needed.push_back({key.schema, ObjectKind::Index, *keys.primary_key});
                        for (const auto* names : {&keys.unique, &keys.exclusion}) {
                            for (const auto& name : *names) needed.push_back({key.schema, ObjectKind::Index, name});
                        }
                    }
                    for (const auto& needed_key : needed) {
                        auto it = dependencies.find(needed_key);
                        if (it == dependencies.end()) continue;
                        for (const auto& dependent : it->second) {
                            if (dependent.key && dropped.contains(*dependent.key)) dropped_first.insert(*dependent.key);
                        }
                    }
                }
                if (result.refused) {
                    lines.push_back(fmt::format("  {} {} \u2014 {}", diff_action_name(d.action), display_object_key(key),
                                                result.text));
                    refusing.push_back(key);
                } else if (result.enum_values) {
                    // New enum values, which the plan's own statements may
                    // already use. Anything else of a type (its owner, grants,
                    // comment) stays in the transaction.
                    PlanItem added = item(std::move(result.text));
                    added.statement.commits_first = true;
                    enum_values.push_back(std::move(added));
                } else if (!result.text.empty()) {
                    if (result.recreated) recreated.push_back(forward.size());
                    forward.push_back(item(std::move(result.text)));
                }
                break;
            }
        }
    }
    if (!lines.empty()) {
        refuse(fmt::format("refusing to plan: {} change(s) are not yet auto-planned:\n{}", lines.size(),
                           join(lines, "\n")));
    }
    if (first) throw Error(std::move(*first));

    recreate_attached(forward, drops, recreated, desired, current);
    omit_drops_of_attached(drops, current);

    // Defaults are deferred before ordering: a default that is set at the end
    // is no reason to create its routine before the table.
    std::vector<PlanStatement> deferred;
    std::vector<PlanStatement> ownership;
    std::vector<PlanStatement> firings = settle_trigger_firings(defer_trigger_firings(forward), forward, desired);
    std::vector<PlanStatement> inherited_defaults = settle_inherited_defaults(forward, desired, current);
    if (phased) {
        deferred = defer_column_defaults(forward);
        for (auto& key : defer_inline_foreign_keys(forward)) forward.push_back(std::move(key));
        ownership = defer_sequence_ownership(forward);
    }

    const auto order = phased ? order_statements_phased(forward) : order_statements(forward, false);
    std::vector<PlanItem> ordered;
    ordered.reserve(order.size());
    for (std::size_t i : order) ordered.push_back(std::move(forward[i]));

    // The deferred defaults follow their tables' execution order.
    std::map<ObjectKey, std::size_t> position;
    for (std::size_t i = 0; i < ordered.size(); ++i) position.emplace(ordered[i].statement.object, i);
    std::stable_sort(deferred.begin(), deferred.end(), [&](const PlanStatement& a, const PlanStatement& b) {
        return position[a.object] < position[b.object];
    });

    take_names_first(differences, desired_text, dropped, dependencies, dropped_first);

    Plan plan;
    const std::vector<std::size_t> drop_order = order_drops(drops, dependencies);
    for (auto& item : enum_values) plan.statements.push_back(std::move(item.statement));
    for (std::size_t i : drop_order) {
        if (dropped_first.contains(drops[i].statement.object)) plan.statements.push_back(drops[i].statement);
    }
    for (auto& item : ordered) plan.statements.push_back(std::move(item.statement));
    for (auto& statement : deferred) plan.statements.push_back(std::move(statement));
    for (auto& statement : inherited_defaults) plan.statements.push_back(std::move(statement));
    for (auto& statement : ownership) plan.statements.push_back(std::move(statement));
    for (auto& statement : firings) plan.statements.push_back(std::move(statement));
    for (auto& statement : continue_new_sequences(differences, desired_text, current_text)) {
        plan.statements.push_back(std::move(statement));
    }
    for (std::size_t i : drop_order) {
        if (!dropped_first.contains(drops[i].statement.object)) plan.statements.push_back(std::move(drops[i].statement));
    }
    if (phased) plan.preamble.emplace_back(kPhasedPreamble);
    return plan;
}

}  // namespace kelm
