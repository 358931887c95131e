/*
 * Decides how a changed routine, view, materialized view or trigger file moves from its live text
 * to its desired text. The result is a ForwardSql that holds either the SQL or a refusal reason.
 * Each path parses both texts and compares what it extracts: overloads by identity and shape, view
 * columns by name (and type, when typed columns are known), and trigger statements grouped by
 * trigger name. live_dependent_labels reduces the live dependencies of a key to labels, and a path
 * that must drop something with dependents refuses. undo_live_only_extras adds the statements that
 * undo grants only the live text has, ahead of the re-created definition.
 */
#include "plan/replace_rules.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "compare/diff.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "model/tree.hpp"
#include "plan/statements.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// How the catalog writes one part of an object's identity: bare when it is a
// plain lower-case name, quoted otherwise. Keywords are not recognised, so a
// view named like one is not matched and is treated as depended upon.
std::string catalog_identity_part(std::string_view name) {
    // A name is written bare only if it is non-empty, does not start with a digit or "$", and
    // holds only a-z, 0-9, "_" and "$". "orders_2" stays bare, while "Orders" or "2x" is quoted.
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name[0] != '$';
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) plain = false;
    }
    return plain ? std::string(name) : quote_ident(name);
}

bool same_statement_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Lists of different lengths differ. Otherwise each pair is compared with same_sql, in order.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_sql(a[i], b[i])) return false;
    }
    return true;
}

// The true flag marks a refusal, and the reason travels as the text.
ForwardSql refuse(std::string reason) { return {true, std::move(reason)}; }


// ---- Routines -----------------------------------------------------------------

// A type in an argument list the way a DROP statement can name it.
std::string argument_type_sql(const PgQuery__TypeName& type) {
    // Only a single-part type name is adjusted. If the catalog would quote it, the leading name in
    // type_name_text's output is replaced by its quoted form, and the rest of that text is kept.
    const std::vector<std::string> names = string_node_texts({type.names, type.n_names});
    if (names.size() != 1) return type_name_text(type);
    std::string text = type_name_text(type);
    const std::string bare = catalog_identity_part(names.front());
    if (bare == names.front()) return text;
    return quote_ident(names.front()) + text.substr(names.front().size());
}

struct Overload {
    std::string identity;  // the argument types that tell overloads apart
    std::string shape;     // result and parameters: what `create or replace` must keep
    std::vector<std::string> defaulted;  // parameters that have a default
};

// One Overload is made per CREATE FUNCTION statement in the text. Any other statement is ignored.
std::vector<Overload> overloads_of(const ParseResult& parsed) {
    std::vector<Overload> out;
    for (const PgQuery__RawStmt* raw : parsed.stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node || node->node_case != PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT) continue;
        const auto* fn = node->create_function_stmt;
        Overload o;
        std::vector<std::string> identity;
        // The shape starts with the result type, prefixed "setof " for a set, and gains one line
        // per parameter with its numeric mode, quoted name and type. Renaming a parameter,
        // changing its mode or changing its type therefore all change the shape.
        o.shape = fn->return_type ? fmt::format("{}{}", fn->return_type->setof ? "setof " : "",
                                                type_name_text(*fn->return_type))
                                  : "";
        for (std::size_t i = 0; i < fn->n_parameters; ++i) {
            const PgQuery__Node* p = fn->parameters[i];
            if (!p || p->node_case != PG_QUERY__NODE__NODE_FUNCTION_PARAMETER) continue;
            const auto* param = p->function_parameter;
            const std::string type = param->arg_type ? argument_type_sql(*param->arg_type) : "";
            const std::string name = param->name ? param->name : "";
            // Input, in-out and default-mode parameters form the identity. OUT parameters count
            // only for procedures, TABLE parameters never count, and variadic ones are marked. A
            // function f(a int, out b text) is identified by a's type alone, while a procedure
            // with the same list also carries "out " plus b's type.
            switch (param->mode) {
                case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_OUT:
                    // A procedure's output parameters belong to its identity.
                    if (fn->is_procedure) identity.push_back("out " + type);
                    break;
                case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_TABLE:
                    break;
                case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_VARIADIC:
                    identity.push_back("variadic " + type);
                    break;
                default:
                    identity.push_back(type);
                    break;
            }
            o.shape += fmt::format("\n{} {} {}", static_cast<int>(param->mode), quote_ident(name), type);
            if (param->defexpr) o.defaulted.push_back(name);
        }
        // The identity is joined with ", ", as placed inside the parentheses of DROP FUNCTION ...
        // ( ... ).
        o.identity = fmt::format("{}", fmt::join(identity, ", "));
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

std::string overloads_created_together(std::string_view text) {
    auto parsed = try_parse_sql(text);
    // Text with fewer than two CREATE FUNCTION statements is returned unchanged.
    if (!parsed || overloads_of(*parsed).size() < 2) return std::string(text);
    // The current check_function_bodies is saved in a custom setting and switched off for the
    // creations, then restored. Both set_config calls are transaction-local, so overloads that
    // call each other can be created in any order.
    std::string out = fmt::format(
        "select set_config('kelm.check_function_bodies', current_setting('check_function_bodies'), "
        "true);\nset local check_function_bodies = off;\n{}\n"
        "select set_config('check_function_bodies', current_setting('kelm.check_function_bodies'), "
        "true);",
        trim_white_space_end(text));
    // Once all exist, each body is checked as its creation would have
    // checked it: a body the server rejects fails the plan, as it does for a
    // file of one routine, instead of being left to fail when called.
    const PgQuery__Node* first = parsed->first_stmt();
    // Bodies are validated only when the first statement creates a routine with a schema-qualified
    // name. The DO block runs the language validator on every routine with that schema and name
    // whose language has one.
    if (!first || first->node_case != PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT) return out;
    const auto* fn = first->create_function_stmt;
    const auto name = string_node_texts({fn->funcname, fn->n_funcname});
    if (name.size() != 2) return out;
    out += fmt::format(
        "\ndo $kelm$\ndeclare\n\tr record;\nbegin\n"
        "\tfor r in select l.lanvalidator::pg_catalog.regproc as validator, p.oid\n"
        "\t\tfrom pg_catalog.pg_proc p\n"
        "\t\tjoin pg_catalog.pg_language l on l.oid = p.prolang\n"
        "\t\twhere p.pronamespace = {}::pg_catalog.regnamespace and p.proname = {} and l.lanvalidator <> 0\n"
        "\tloop\n\t\texecute pg_catalog.format('select %s(%s)', r.validator, r.oid);\n\tend loop;\nend\n$kelm$;",
        quote_literal(quote_ident(name[0])), quote_literal(name[1]));
    return out;
}

namespace {

// `create or replace` keeps a routine's result type, its parameters' names and
// modes, and every default it had.
bool replaceable(const Overload& wanted, const Overload& live) {
    // A live overload with a default on parameter a is not replaceable by one where a has none.
    // Such an overload is dropped and created instead.
    if (wanted.shape != live.shape) return false;
    return std::all_of(live.defaulted.begin(), live.defaulted.end(), [&](const std::string& name) {
        return std::find(wanted.defaulted.begin(), wanted.defaulted.end(), name) != wanted.defaulted.end();
    });
}

// ---- Views --------------------------------------------------------------------

// The column names of a CREATE VIEW, when the text tells them all.
std::optional<std::vector<std::string>> view_columns(std::string_view text) {
    // Only a plain CREATE VIEW over a SELECT is read. Anything else gives no column list, and
    // callers treat the columns as unknown.
    auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    const PgQuery__Node* first = parsed->first_stmt();
    if (!first || first->node_case != PG_QUERY__NODE__NODE_VIEW_STMT) return std::nullopt;
    const auto* view = first->view_stmt;
    if (!view->query || view->query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return std::nullopt;
    const PgQuery__SelectStmt* select = view->query->select_stmt;
    while (select && select->op != PG_QUERY__SET_OPERATION__SETOP_NONE) select = select->larg;
    if (!select) return std::nullopt;
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < select->n_target_list; ++i) {
        const PgQuery__Node* node = select->target_list[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_RES_TARGET) return std::nullopt;
        const auto* target = node->res_target;
        // A column is named by its alias, or by the last field of a column reference, so "t.id"
        // gives "id". An unaliased expression makes the list unknown.
        if (target->name && *target->name) {
            columns.emplace_back(target->name);
            continue;
        }
        if (!target->val || target->val->node_case != PG_QUERY__NODE__NODE_COLUMN_REF) return std::nullopt;
        const auto* ref = target->val->column_ref;
        if (ref->n_fields == 0 || !ref->fields[ref->n_fields - 1] ||
            ref->fields[ref->n_fields - 1]->node_case != PG_QUERY__NODE__NODE_STRING) {
            return std::nullopt;  // a star: the columns are the server's to expand
        }
        columns.emplace_back(ref->fields[ref->n_fields - 1]->string->sval);
    }
    // The view's own column aliases rename the leading columns. More aliases than columns makes
    // the list unknown.
    const auto aliases = string_node_texts({view->aliases, view->n_aliases});
    if (aliases.size() > columns.size()) return std::nullopt;
    std::copy(aliases.begin(), aliases.end(), columns.begin());
    return columns;
}

// ---- Triggers -----------------------------------------------------------------

// One trigger's statements: its CREATE TRIGGER, the ALTER TABLE that sets its
// enable state, and its comment.
struct TriggerStatements {
    // The trigger's name, as written in its statements.
    std::string name;
    // The trigger's statements, in the order the file gives them.
    std::vector<std::string> statements;
};

struct TriggerFile {
    // Each trigger in order of first mention, holding its statements in file order.
    std::vector<TriggerStatements> triggers;
    // Statements tied to no trigger. The file's other statements must match between live and
    // desired.
    std::vector<std::string> others;
};

// A CREATE TRIGGER gives its name, and an ALTER TABLE with a single enable or disable trigger
// command gives the trigger it names. COMMENT ON TRIGGER gives the last part of its object. An
// ALTER TABLE with several commands names no trigger.
std::optional<std::string> trigger_named_by(const PgQuery__Node& node) {
    switch (node.node_case) {
        case PG_QUERY__NODE__NODE_CREATE_TRIG_STMT:
            return std::string(node.create_trig_stmt->trigname ? node.create_trig_stmt->trigname : "");
        case PG_QUERY__NODE__NODE_ALTER_TABLE_STMT: {
            const auto* alter = node.alter_table_stmt;
            if (alter->n_cmds != 1 || !alter->cmds[0] || alter->cmds[0]->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) {
                return std::nullopt;
            }
            const auto* cmd = alter->cmds[0]->alter_table_cmd;
            switch (cmd->subtype) {
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig:
                case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig:
                    return std::string(cmd->name ? cmd->name : "");
                default:
                    return std::nullopt;
            }
        }
        case PG_QUERY__NODE__NODE_COMMENT_STMT: {
            const auto* comment = node.comment_stmt;
            if (comment->objtype != PG_QUERY__OBJECT_TYPE__OBJECT_TRIGGER || !comment->object ||
                comment->object->node_case != PG_QUERY__NODE__NODE_LIST) {
                return std::nullopt;
            }
            auto parts = string_node_texts({comment->object->list->items, comment->object->list->n_items});
            if (parts.empty()) return std::nullopt;
            return parts.back();
        }
        default:
            return std::nullopt;
    }
}

// Text the parser rejects gives nothing, and trigger_alteration then falls back to the desired
// text's create-or-replace form.
std::optional<TriggerFile> trigger_file(std::string_view text) {
    auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    TriggerFile file;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        if (!raw->stmt) continue;
        std::string statement = statement_slice_text(text, *raw);
        auto name = trigger_named_by(*raw->stmt);
        if (!name) {
            file.others.push_back(std::move(statement));
            continue;
        }
        auto it = std::find_if(file.triggers.begin(), file.triggers.end(),
                               [&](const TriggerStatements& t) { return t.name == *name; });
        if (it == file.triggers.end()) {
            file.triggers.push_back({*name, {}});
            it = std::prev(file.triggers.end());
        }
        it->statements.push_back(std::move(statement));
    }
    return file;
}

}  // namespace

std::string depended_on_by(const std::vector<std::string>& labels) {
    return fmt::format("live objects depend on it: {}", fmt::join(labels, ", "));
}

// A view's own "_RETURN" rule shows up as a label without a key, written as the catalog writes it.
// For view s.v that is rule "_RETURN" on s.v, and it is left out.
std::vector<std::string> live_dependent_labels(const LiveDependencies& dependencies, const ObjectKey& key) {
    std::vector<std::string> labels;
    auto it = dependencies.find(key);
    if (it == dependencies.end()) return labels;
    const std::string own_rule = fmt::format("rule \"_RETURN\" on {}.{}", catalog_identity_part(key.schema),
                                             catalog_identity_part(key.name));
    for (const auto& dependent : it->second) {
        if (!dependent.key && dependent.label == own_rule) continue;
        // Its own rules and triggers go with it, and come back with it.
        if (dependent.key && (dependent.key->kind == ObjectKind::Rule || dependent.key->kind == ObjectKind::Trigger) &&
            dependent.key->schema == key.schema && dependent.key->name == key.name) {
            continue;
        }
        labels.push_back(dependent.label);
    }
    return labels;
}

std::vector<std::pair<std::string, std::string>> attached_relations(const ObjectFile& file) {
    // A trigger's or rule's key carries the relation it is on, so that relation is returned
    // directly.
    if (file.key.kind == ObjectKind::Trigger || file.key.kind == ObjectKind::Rule) {
        return {{file.key.schema, file.key.name}};
    }
    // Indexes and statistics are parsed for their relations. An unqualified relation is taken to
    // be in the file's own schema.
    if (file.key.kind != ObjectKind::Index && file.key.kind != ObjectKind::Statistics) return {};
    auto parsed = try_parse_sql(file.text);
    if (!parsed) return {};
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const PgQuery__RangeVar* rel) {
        if (!rel || !rel->relname) return;
        const bool qualified = rel->schemaname && *rel->schemaname;
        out.emplace_back(qualified ? std::string(rel->schemaname) : file.key.schema, rel->relname);
    };
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_INDEX_STMT) add(node->index_stmt->relation);
        if (node->node_case == PG_QUERY__NODE__NODE_CREATE_STATS_STMT) {
            const auto* stats = node->create_stats_stmt;
            for (std::size_t i = 0; i < stats->n_relations; ++i) {
                const PgQuery__Node* rel = stats->relations[i];
                if (rel && rel->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) add(rel->range_var);
            }
        }
    }
    return out;
}

// Matches schema and name exactly against every relation the file is attached to.
bool attached_to(const ObjectFile& file, std::string_view schema, std::string_view name) {
    for (const auto& [s, n] : attached_relations(file)) {
        if (s == schema && n == name) return true;
    }
    return false;
}

void undo_live_only_extras(std::string_view desired, std::string_view current, std::vector<std::string>& out) {
    const auto d = grant_statements(desired);
    // A grant that only the live text has is undone with its inverse statement. One with no
    // inverse is left as is.
    for (const auto& c : grant_statements(current)) {
        if (std::find(d.begin(), d.end(), c) != d.end()) continue;
        if (auto inverse = invert_privilege_statement(c)) out.push_back(std::move(*inverse));
    }
    // Re-issuing the desired text sets its comments but does not remove one it
    // no longer sets: keep the removals (the statements that set null).
    for (const auto& statement : comment_changes(desired, current)) {
        if (!comment_removal_sql(statement)) out.push_back(statement);
    }
}

ForwardSql routine_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                              const LiveDependencies& dependencies) {
    // The desired text in create-or-replace form is the fallback when either text fails to parse.
    // No drops are planned in that case.
    const std::string replaced = to_create_or_replace(key.kind, desired);
    auto wanted_tree = try_parse_sql(desired);
    auto live_tree = try_parse_sql(current);
    if (!wanted_tree || !live_tree) return {false, replaced};
    const auto wanted = overloads_of(*wanted_tree);
    const auto live = overloads_of(*live_tree);

    // Overloads the repository no longer has, and those whose result or
    // parameters `create or replace` cannot change, are dropped first.
    std::vector<std::string> drops;
    // A live overload is kept only if the desired text has one with the same identity that can
    // replace it. Every other live overload gets a DROP naming its identity.
    for (const Overload& o : live) {
        auto match = std::find_if(wanted.begin(), wanted.end(), [&](const Overload& w) { return w.identity == o.identity; });
        if (match != wanted.end() && replaceable(*match, o)) continue;
        drops.push_back(fmt::format("drop {}\t\t{} ({});", object_kind_name(key.kind),
                                    qualified_name(key.schema, key.name), o.identity));
    }
    // Dropping any overload while live objects depend on the routine is refused.
    if (!drops.empty()) {
        const auto labels = live_dependent_labels(dependencies, key);
        if (!labels.empty()) {
            return refuse(fmt::format("an overload is dropped (removed, or its result or parameters changed, which "
                                      "`create or replace` cannot do) and {}",
                                      depended_on_by(labels)));
        }
    }
    std::vector<std::string> statements;
    undo_live_only_extras(desired, current, statements);
    // The drops of one routine are joined by single line breaks, and they run before the overloads
    // are created.
    if (!drops.empty()) statements.push_back(fmt::format("{}", fmt::join(drops, "\n")));
    statements.push_back(overloads_created_together(trim_white_space_end(replaced)));
    // An index keeps the results the routine gave when each row was indexed;
    // replaced in place, the routine may give others, and the server does
    // not rebuild the index by itself (the leaf indexes of a partitioned
    // one: that cannot be rebuilt whole inside a transaction).
    std::vector<std::string> indexes;
    // Only dependents keyed as indexes are rebuilt. The DO block reindexes each one given and
    // every plain index in its partition tree; relkind 'i' leaves out partitioned parents.
    if (auto it = dependencies.find(key); it != dependencies.end()) {
        for (const auto& dependent : it->second) {
            if (dependent.key && dependent.key->kind == ObjectKind::Index) {
                indexes.push_back(quote_literal(qualified_name(dependent.key->schema, dependent.key->name)));
            }
        }
    }
    if (!indexes.empty()) {
        statements.push_back(fmt::format(
            "do $kelm$\ndeclare\n\tr record;\nbegin\n"
            "\tfor r in select c.oid::pg_catalog.regclass as index\n"
            "\t\tfrom pg_catalog.pg_class c\n"
            "\t\twhere c.relkind = 'i' and (c.oid = any (array[{0}]::pg_catalog.regclass[])\n"
            "\t\t\tor c.oid in (select t.relid from unnest(array[{0}]::pg_catalog.regclass[]) as x (i),\n"
            "\t\t\t\tpg_catalog.pg_partition_tree(x.i) as t))\n"
            "\tloop\n\t\texecute pg_catalog.format('reindex index %s', r.index);\n\tend loop;\nend\n$kelm$;",
            join(indexes, ", ")));
    }
    // The undoing statements, the drops, the creation and any reindex run in that order, separated
    // by blank lines.
    return {false, join(statements, "\n\n")};
}

// The columns that a view's text gives a default of their own (`alter view
// ... alter column ... set default`).
std::set<std::string> view_default_columns(std::string_view text) {
    // Only ALTER commands that set a column default with an expression count. A DROP DEFAULT
    // carries no expression and is skipped.
    std::set<std::string> out;
    auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) continue;
        const PgQuery__AlterTableStmt* alter = node->alter_table_stmt;
        for (std::size_t i = 0; i < alter->n_cmds; ++i) {
            const PgQuery__Node* c = alter->cmds[i];
            if (!c || c->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
            const PgQuery__AlterTableCmd* cmd = c->alter_table_cmd;
            if (cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_ColumnDefault && cmd->def && cmd->name) {
                out.insert(cmd->name);
            }
        }
    }
    return out;
}

namespace {

// The columns `types` holds for `key`, if it knows the view.
const std::vector<ViewColumn>* typed_columns(const ViewColumns* types, const ObjectKey& key) {
    // Without a column map, or when the map lacks the key, the view's typed columns are unknown.
    if (!types) return nullptr;
    const auto it = types->find(key);
    return it == types->end() ? nullptr : &it->second;
}

}  // namespace

ForwardSql view_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                           const LiveDependencies& dependencies, const ViewTypes& views) {
    // Labels exclude the view's own rules and triggers, so those alone never block the drop and
    // re-creation.
    const auto labels = live_dependent_labels(dependencies, key);
    // With nothing depending on it, a view is re-created: that changes any
    // column, which `create or replace` cannot.
    if (labels.empty()) {
        ForwardSql out{false, fmt::format("drop view\t\t{};\n\n{}", qualified_name(key.schema, key.name),
                                          trim_white_space_end(desired))};
        // The flag marks that the view was dropped and created again rather than replaced.
        out.recreated = true;
        return out;
    }
    const auto loses_or_renames = [&] {
        return refuse(fmt::format("the view loses or renames a column, which `create or replace` cannot do, and {}",
                                  depended_on_by(labels)));
    };
    const auto* wanted_typed = typed_columns(views.desired, key);
    const auto* live_typed = typed_columns(views.live, key);
    if (wanted_typed && live_typed) {
        // The server's own columns: a star expanded, and each with its type,
        // which `create or replace` keeps too.
        if (live_typed->size() > wanted_typed->size()) return loses_or_renames();
        for (std::size_t i = 0; i < live_typed->size(); ++i) {
            const ViewColumn& was = (*live_typed)[i];
            const ViewColumn& will = (*wanted_typed)[i];
            if (was.name != will.name) return loses_or_renames();
            if (was.identity != will.identity) {
                // When the type is unchanged, the message shows the two identities, and otherwise
                // the two types.
                return refuse(fmt::format(
                    "the view's column {} changes from {} to {}, which `create or replace` cannot do, and {}",
                    quote_ident(was.name), was.type == will.type ? was.identity : was.type,
                    was.type == will.type ? will.identity : will.type, depended_on_by(labels)));
            }
        }
    } else {
        const auto wanted = view_columns(desired);
        const auto live = view_columns(current);
        // Without typed columns, the live names must be a prefix of the desired ones. A list that
        // cannot be read is treated as losing a column.
        if (!wanted || !live || live->size() > wanted->size() ||
            !std::equal(live->begin(), live->end(), wanted->begin())) {
            return loses_or_renames();
        }
    }
    std::vector<std::string> statements;
    undo_live_only_extras(desired, current, statements);
    statements.push_back(std::string(trim_white_space_end(to_create_or_replace(key.kind, desired))));
    // `create or replace` keeps the column defaults the view had.
    const std::set<std::string> kept = view_default_columns(desired);
    // A live column default that the desired text no longer sets is dropped explicitly.
    for (const auto& column : view_default_columns(current)) {
        if (kept.contains(column)) continue;
        statements.push_back(fmt::format("alter view\t\t{}\n\talter column\t{} drop default;",
                                         qualified_name(key.schema, key.name), quote_ident(column)));
    }
    return {false, join(statements, "\n\n")};
}

// The query changed and there is no create or replace for it, so any live dependent means a
// refusal. Otherwise the view is dropped and created from the desired text.
ForwardSql materialized_view_alteration(const ObjectKey& key, std::string_view desired, std::string_view,
                                        const LiveDependencies& dependencies) {
    const auto labels = live_dependent_labels(dependencies, key);
    if (!labels.empty()) {
        return refuse(fmt::format("the materialized view's query changed, so it is dropped and created anew, and {}",
                                  depended_on_by(labels)));
    }
    ForwardSql out{false, fmt::format("drop materialized view\t\t{};\n\n{}", qualified_name(key.schema, key.name),
                                      trim_white_space_end(desired))};
    out.recreated = true;
    return out;
}

ForwardSql trigger_alteration(const ObjectKey& key, std::string_view desired, std::string_view current) {
    auto wanted = trigger_file(desired);
    auto live = trigger_file(current);
    if (!wanted || !live) return {false, to_create_or_replace(key.kind, desired)};
    // Any change outside trigger statements, their enable states and comments is refused, because
    // those other statements are never re-issued.
    if (!same_statement_lists(wanted->others, live->others)) {
        return refuse("the trigger file changes statements other than triggers, their enable states and comments; not "
                      "generated");
    }
    const std::string table = qualified_name(key.schema, key.name);
    auto drop = [&](const std::string& name) { return fmt::format("drop trigger\t\t{} on {};", quote_ident(name), table); };
    auto find = [](const TriggerFile& file, const std::string& name) {
        return std::find_if(file.triggers.begin(), file.triggers.end(),
                            [&](const TriggerStatements& t) { return t.name == name; });
    };
    std::vector<std::string> statements;
    // Triggers only the live file has are dropped first, in live order.
    for (const auto& t : live->triggers) {
        if (find(*wanted, t.name) == wanted->triggers.end()) statements.push_back(drop(t.name));
    }
    // A changed trigger is dropped and created again: a constraint trigger
    // has no `create or replace`, and its enable state and comment go with it.
    for (const auto& t : wanted->triggers) {
        // A new trigger's statements are issued as written. A changed one is dropped first, and an
        // unchanged one is left alone.
        auto before = find(*live, t.name);
        if (before != live->triggers.end()) {
            if (same_statement_lists(t.statements, before->statements)) continue;
            statements.push_back(drop(t.name));
        }
        for (const auto& s : t.statements) statements.push_back(s);
    }
    // An empty list means every trigger's statements and the other statements matched.
    if (statements.empty()) {
        return refuse("the trigger file differs only in the order of its statements; not generated");
    }
    return {false, join(statements, "\n\n")};
}

}  // namespace kelm
