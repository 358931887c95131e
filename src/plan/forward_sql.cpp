#include "plan/forward_sql.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "compare/comparison.hpp"
#include "compare/diff.hpp"
#include "compare/table_analysis.hpp"
#include "model/text.hpp"
#include "plan/drop_sql.hpp"
#include "plan/forward_rules.hpp"
#include "plan/replace_rules.hpp"
#include "plan/statements.hpp"
#include "plan/table_properties.hpp"
#include "sql/sql.hpp"

namespace kelm::forward_rules {

ForwardSql refuse(std::string_view reason) { return {true, std::string(reason)}; }

ForwardSql sql_of(const std::vector<std::string>& statements, std::string_view reason) {
    if (statements.empty()) return refuse(reason);
    return {false, fmt::format("{}", fmt::join(statements, "\n\n"))};
}

// Owner, grants and comments, the parts of a definition that have statements
// of their own.
void owner_privilege_and_comment_changes(std::string_view desired, std::string_view current,
                                         std::vector<std::string>& out, bool with_owner) {
    PrivilegeChanges privileges = privilege_changes(desired, current);
    for (auto& s : privileges.undone) out.push_back(std::move(s));
    if (auto owner = owner_change_sql(desired, current); owner && with_owner) out.push_back(std::move(*owner));
    for (auto& s : privileges.added) out.push_back(std::move(s));
    for (auto& s : comment_changes(desired, current)) out.push_back(std::move(s));
}

}  // namespace kelm::forward_rules

namespace kelm {
namespace {

using namespace forward_rules;

constexpr std::string_view kRoleReason =
    "role attribute / comment changes are not generated yet (ALTER ROLE attribute convergence); apply by hand or "
    "restore the file";
constexpr std::string_view kOwnerReason =
    "this kind has no `create or replace`, and a safe drop+recreate isn't generated yet \u2014 it is depended upon "
    "(type, domain, sequence, operator, cast) or data-bearing (materialized view, needs a refresh)";
constexpr std::string_view kCompositeReason = "composite type alterations are not yet generated";
constexpr std::string_view kEnumReason =
    "enum change is not a simple append (insertion, reordering, or value removal needs a change script)";
constexpr std::string_view kEnumRestReason =
    "enum gains values but its owner, comment or grants changed too; not generated (use a change script)";
constexpr std::string_view kSchemaReason = "schema change is neither an owner, grant, nor a comment edit; not generated";
// Whether the two texts differ only in their owner, privilege and comment
// statements.
bool same_definition_statements(std::string_view desired, std::string_view current) {
    auto d = definition_statements(desired);
    auto c = definition_statements(current);
    if (!d || !c || d->size() != c->size()) return false;
    for (std::size_t i = 0; i < d->size(); ++i) {
        if (!same_sql((*d)[i], (*c)[i])) return false;
    }
    return true;
}

// Only what the owner, privilege and comment statements say can change here;
// any other change would be left out of the plan, so it is refused.
ForwardSql owner_and_privileges(std::string_view desired, std::string_view current) {
    if (!same_definition_statements(desired, current)) return refuse(kOwnerReason);
    std::vector<std::string> statements;
    owner_privilege_and_comment_changes(desired, current, statements);
    return sql_of(statements, kOwnerReason);
}

// The role named after the first AUTHORIZATION keyword, read as the server
// reads it (a name holding a doubled quote included), unless a later
// `alter schema ... owner to` gives it to another role, as a hand-written
// file may.
std::optional<std::string> schema_owner(std::string_view text) {
    if (const auto parsed = try_parse_sql(text)) {
        std::optional<std::string> altered;
        for (const PgQuery__RawStmt* raw : parsed->stmts()) {
            const PgQuery__Node* node = raw->stmt;
            if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_OWNER_STMT) continue;
            const PgQuery__AlterOwnerStmt& alter = *node->alter_owner_stmt;
            if (alter.object_type == PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA && alter.newowner &&
                alter.newowner->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING && alter.newowner->rolename) {
                altered = alter.newowner->rolename;
            }
        }
        if (altered) return altered;
    }
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(text));
    } catch (const Error&) {
        return std::nullopt;
    }
    bool after_keyword = false;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        if (after_keyword) return scanned_name(*t, text);
        after_keyword = t->token == PG_QUERY__TOKEN__AUTHORIZATION;
    }
    return std::nullopt;
}

ForwardSql schema_rule(const ObjectKey& key, std::string_view desired, std::string_view current) {
    const std::string q = quote_ident(key.schema);
    std::vector<std::string> statements;
    auto wanted = schema_owner(desired);
    auto live = schema_owner(current);
    PrivilegeChanges privileges = privilege_change_sets(privilege_statement_texts(statement_texts(desired)),
                                                       privilege_statement_texts(statement_texts(current)));
    for (auto& s : privileges.undone) statements.push_back(std::move(s));
    if (wanted && (!live || *live != *wanted)) {
        statements.push_back(fmt::format("alter schema\t\t{} owner to {};", q, quote_ident(*wanted)));
    }
    for (auto& s : privileges.added) statements.push_back(std::move(s));
    auto d = schema_comment_statement(desired);
    auto c = schema_comment_statement(current);
    if (d && (!c || *c != *d)) {
        statements.push_back(*d);
    } else if (!d && c) {
        statements.push_back(fmt::format("comment on schema\t{}\n\tis\t\tnull;", q));
    }
    return sql_of(statements, kSchemaReason);
}

// The statements of a type's text other than its CREATE TYPE ... AS ENUM.
// The type's owner, comment and grant statements, to be compared by meaning:
// a hand-written `owner to o` is the exported `owner to "o"`.
std::string statements_besides_enum(std::string_view text) {
    std::string out;
    for (const auto& statement : statement_texts(text)) {
        if (!enum_labels(statement)) out += statement + "\n";
    }
    return out;
}

ForwardSql type_rule(const ObjectKey& key, std::string_view desired, std::string_view current) {
    auto d = enum_labels(desired);
    auto c = enum_labels(current);
    if (!d || !c) return refuse(kCompositeReason);
    if (d->size() <= c->size()) return refuse(kEnumReason);
    // Every live label stays, in its order; the new ones may go anywhere
    // between them, each placed before the live label that follows it.
    std::vector<std::optional<std::string>> before(d->size());
    std::size_t live = 0;
    for (std::size_t i = 0; i < d->size(); ++i) {
        const std::string& label = (*d)[i];
        if (live < c->size() && label == (*c)[live]) {
            ++live;
            continue;
        }
        if (std::find(c->begin(), c->end(), label) != c->end() ||
            std::find(d->begin(), d->begin() + static_cast<std::ptrdiff_t>(i), label) != d->begin() + i) {
            return refuse(kEnumReason);
        }
        if (live < c->size()) before[i] = (*c)[live];
    }
    if (live != c->size()) return refuse(kEnumReason);
    if (!same_definition(ObjectKind::Type, statements_besides_enum(desired), statements_besides_enum(current))) {
        return refuse(kEnumRestReason);
    }
    const std::string t = qualified_name(key.schema, key.name);
    std::vector<std::string> statements;
    for (std::size_t i = 0; i < d->size(); ++i) {
        if (std::find(c->begin(), c->end(), (*d)[i]) != c->end()) continue;
        if (before[i]) {
            statements.push_back(fmt::format("alter type\t\t{}\n\tadd value\t{} before {};", t,
                                             quote_literal((*d)[i]), quote_literal(*before[i])));
        } else {
            statements.push_back(fmt::format("alter type\t\t{}\n\tadd value\t{};", t, quote_literal((*d)[i])));
        }
    }
    ForwardSql out = sql_of(statements, kEnumReason);
    out.enum_values = !out.refused;
    return out;
}

// A materialized view whose query and options stay and whose column
// properties changed (statistics, storage, options, clustering) is altered
// in place, its rows kept; none when anything else changed.
std::optional<ForwardSql> materialized_view_properties(const ObjectKey& key, std::string_view desired,
                                                       std::string_view current) {
    auto d = definition_statements(desired);
    auto c = definition_statements(current);
    if (!d || !c || d->empty() || c->empty() || !same_sql(d->front(), c->front())) return std::nullopt;
    for (auto* list : {&*d, &*c}) {
        list->erase(std::remove_if(list->begin() + 1, list->end(), is_table_property_statement), list->end());
    }
    if (!std::equal(d->begin(), d->end(), c->begin(), c->end(),
                    [](const std::string& a, const std::string& b) { return same_sql(a, b); })) {
        return std::nullopt;
    }
    std::vector<std::string> statements;
    owner_privilege_and_comment_changes(desired, current, statements);
    const std::string v = qualified_name(key.schema, key.name);
    TablePropertyChanges properties = table_property_changes(v, desired, current, {}, "materialized view");
    if (properties.refusal) return refuse(*properties.refusal);
    for (auto& statement : properties.statements) statements.push_back(std::move(statement));
    if (statements.empty()) return std::nullopt;
    return ForwardSql{false, join(statements, "\n\n")};
}

// A sequence whose options changed is altered in place, keeping its value:
// every option its CREATE SEQUENCE states (the server's form states them
// all) becomes ALTER SEQUENCE's. None when the file holds more than that
// statement and its owner, grants and comments, or leaves an option to its
// default, which ALTER SEQUENCE would not restore.
std::optional<ForwardSql> sequence_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                                              bool owner_follows_table) {
    const auto d = definition_statements(desired);
    const auto c = definition_statements(current);
    if (!d || !c || d->size() != 1 || c->size() != 1) return std::nullopt;
    const auto parsed = try_parse_sql(d->front());
    if (!parsed || parsed->stmts().size() != 1) return std::nullopt;
    const PgQuery__Node* node = parsed->first_stmt();
    if (!node || node->node_case != PG_QUERY__NODE__NODE_CREATE_SEQ_STMT) return std::nullopt;
    const PgQuery__CreateSeqStmt& create = *node->create_seq_stmt;
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < create.n_options; ++i) {
        const PgQuery__Node* option = create.options[i];
        if (!option || option->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !option->def_elem->defname) continue;
        const PgQuery__DefElem& def = *option->def_elem;
        const std::string name = def.defname;
        if (name == "as" && def.arg && def.arg->node_case == PG_QUERY__NODE__NODE_TYPE_NAME) {
            options[name] = "as " + type_name_text(*def.arg->type_name);
        } else if (name == "increment") {
            options[name] = "increment by " + option_value(def.arg);
        } else if (name == "minvalue" || name == "maxvalue") {
            options[name] = def.arg ? name + " " + option_value(def.arg) : "no " + name;
        } else if (name == "start") {
            options[name] = "start with " + option_value(def.arg);
        } else if (name == "cache") {
            options[name] = "cache " + option_value(def.arg);
        } else if (name == "cycle") {
            options[name] = option_value(def.arg) == "true" ? "cycle" : "no cycle";
        } else {
            return std::nullopt;
        }
    }
    std::vector<std::string> clauses;
    for (const char* name : {"as", "increment", "minvalue", "maxvalue", "start", "cache", "cycle"}) {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        clauses.push_back(it->second);
    }
    std::vector<std::string> statements{fmt::format("alter sequence\t{}\n\t{};", qualified_name(key.schema, key.name),
                                                    fmt::join(clauses, "\n\t"))};
    // Persistence is no option of ALTER SEQUENCE's list but a clause of its own.
    const bool unlogged = create.sequence && create.sequence->relpersistence &&
                          std::string_view(create.sequence->relpersistence) == "u";
    const auto live = try_parse_sql(c->front());
    const PgQuery__Node* live_node = live ? live->first_stmt() : nullptr;
    const bool live_unlogged = live_node && live_node->node_case == PG_QUERY__NODE__NODE_CREATE_SEQ_STMT &&
                               live_node->create_seq_stmt->sequence &&
                               live_node->create_seq_stmt->sequence->relpersistence &&
                               std::string_view(live_node->create_seq_stmt->sequence->relpersistence) == "u";
    if (unlogged != live_unlogged) {
        statements.push_back(fmt::format("alter sequence\t{}\n\tset {};", qualified_name(key.schema, key.name),
                                         unlogged ? "unlogged" : "logged"));
    }
    owner_privilege_and_comment_changes(desired, current, statements, !owner_follows_table);
    return ForwardSql{false, join(statements, "\n\n")};
}

}  // namespace

ForwardSql forward_sql(const ObjectDifference& difference, std::string_view desired, std::string_view current,
                       const LiveRoutines& routines, const LiveConstraints& constraints,
                       const LiveDependencies& dependencies, const std::set<std::string>& tied_sequences,
                       const ViewTypes& views) {
    const ObjectKey& key = difference.key;
    // A sequence tied to a column of a table the plan changes has its
    // table's owner, which the server changes with the table's and refuses
    // to change alone.
    const bool owner_follows_table =
        key.kind == ObjectKind::Sequence && tied_sequences.contains(qualified_name(key.schema, key.name));
    // A change of comments, grants or the owner alone is planned as such for
    // every kind that keeps them in statements of their own: the object
    // itself is neither replaced nor re-created for it.
    if (key.kind != ObjectKind::Table && key.kind != ObjectKind::Schema &&
        same_definition_statements(desired, current)) {
        std::vector<std::string> statements;
        owner_privilege_and_comment_changes(desired, current, statements, !owner_follows_table);
        if (!statements.empty()) return {false, fmt::format("{}", fmt::join(statements, "\n\n"))};
        if (owner_follows_table) return {};
    }
    switch (key.kind) {
        case ObjectKind::Function:
        case ObjectKind::Procedure:
            return routine_alteration(key, desired, current, dependencies);
        case ObjectKind::View:
            return view_alteration(key, desired, current, dependencies, views);
        case ObjectKind::Trigger:
            return trigger_alteration(key, desired, current);
        case ObjectKind::MaterializedView:
            if (auto altered = materialized_view_properties(key, desired, current)) return *altered;
            return materialized_view_alteration(key, desired, current, dependencies);
        case ObjectKind::Index:
        case ObjectKind::ForeignKey:
        case ObjectKind::Policy:
        case ObjectKind::Rule:
        case ObjectKind::Statistics:
            // A foreign key needs the unique index it was made on: dropping
            // that index inside the plan's transaction would fail.
            if (const auto labels = live_dependent_labels(dependencies, key); !labels.empty()) {
                return refuse(fmt::format("it is dropped and created anew, and {}", depended_on_by(labels)));
            }
            if (auto drop = drop_sql(difference, current, routines)) {
                return {false, fmt::format("{}\n\n{}", trim_white_space_end(*drop), trim_white_space_end(desired))};
            }
            return owner_and_privileges(desired, current);
        case ObjectKind::Role:
            return refuse(kRoleReason);
        case ObjectKind::Schema:
            return schema_rule(key, desired, current);
        case ObjectKind::Type:
            return type_rule(key, desired, current);
        case ObjectKind::Table:
            return table_rule(key, desired, current, constraints, dependencies, tied_sequences);
        case ObjectKind::Sequence:
            if (auto altered = sequence_alteration(key, desired, current, owner_follows_table)) return *altered;
            return owner_and_privileges(desired, current);
        default:
            return owner_and_privileges(desired, current);
    }
}

std::string schema_creation_sql(const std::string& schema, std::string_view text) {
    std::string sql(text);
    const auto parsed = try_parse_sql(text);
    if (!parsed) return sql;
    const bool if_not_exists = std::any_of(parsed->stmts().begin(), parsed->stmts().end(), [](const PgQuery__RawStmt* raw) {
        return raw->stmt && raw->stmt->node_case == PG_QUERY__NODE__NODE_CREATE_SCHEMA_STMT &&
               raw->stmt->create_schema_stmt->if_not_exists;
    });
    const auto owner = schema_owner(text);
    if (!if_not_exists || !owner) return sql;
    if (!sql.empty() && sql.back() != '\n') sql += '\n';
    return sql + fmt::format("alter schema\t\t{} owner to {};\n", quote_ident(schema), quote_ident(*owner));
}

}  // namespace kelm
