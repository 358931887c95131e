/*
 * Turns one live object's key and its exported definition text into the SQL that drops it, each
 * statement tab-aligned. Kinds named by key alone get a one-line drop. Routines get one drop per
 * argument list that the live routine listing holds. Casts, operators, rules and policies come
 * from parsing the text, while indexes, triggers and foreign keys come from scanning its lines for
 * their create or alter openings. A helper that finds nothing gives no value, so drop_sql returns
 * none rather than an empty string.
 */
#include "plan/drop_sql.hpp"

#include <vector>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/statements.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// An empty list gives no value, so callers can tell "nothing found" from a drop. A single
// statement comes back with no separator added.
std::optional<std::string> joined(const std::vector<std::string>& statements, std::string_view separator) {
    if (statements.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(statements, separator));
}

// The name is schema-qualified only when the range's schema name is non-null and non-empty. A null
// relation name is treated as an empty identifier.
std::string relation_text(const PgQuery__RangeVar* rel) {
    if (rel->schemaname && *rel->schemaname) return qualified_name(rel->schemaname, rel->relname ? rel->relname : "");
    return quote_ident(rel->relname ? rel->relname : "");
}

// Splitting on '\n', dropping one trailing '\r' and trimming leading white space lets indented or
// CRLF lines still match the prefix tests below. "a\nb\n" yields "a", "b" and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto nl = text.find('\n', from);
        std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(trim_white_space_start(line));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return lines;
}

// Cast, operator, rule and policy drops come from the parsed statements.
std::optional<std::string> parsed_drops(ObjectKind kind, std::string_view current) {
    // A text that fails to parse yields no drop at all, never a partial list.
    std::optional<ParseResult> parsed;
    try {
        parsed.emplace(parse_sql(current));
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        switch (kind) {
            case ObjectKind::Cast:
                if (node->node_case == PG_QUERY__NODE__NODE_CREATE_CAST_STMT && node->create_cast_stmt->sourcetype &&
                    node->create_cast_stmt->targettype) {
                    out.push_back(fmt::format("drop cast ({} as {});",
                                              type_name_text(*node->create_cast_stmt->sourcetype),
                                              type_name_text(*node->create_cast_stmt->targettype)));
                }
                break;
            case ObjectKind::Operator: {
                if (node->node_case != PG_QUERY__NODE__NODE_DEFINE_STMT ||
                    node->define_stmt->kind != PG_QUERY__OBJECT_TYPE__OBJECT_OPERATOR) {
                    break;
                }
                const auto* def = node->define_stmt;
                // One name part is used as it stands. Two parts become schema-qualified, with only
                // the schema part passed through quote_ident, since the operator's symbol is no
                // identifier. Any other count drops nothing for that statement.
                auto parts = string_node_texts({def->defnames, def->n_defnames});
                std::string name;
                if (parts.size() == 1) {
                    name = parts[0];
                } else if (parts.size() == 2) {
                    name = quote_ident(parts[0]) + "." + parts[1];
                } else {
                    break;
                }
                // Both argument types are read from the leftarg and rightarg elements of the
                // definition list.
                std::span<PgQuery__Node* const> elements{def->definition, def->n_definition};
                out.push_back(fmt::format("drop operator\t\t{} ({}, {});", name,
                                          operator_argument_type(elements, "leftarg"),
                                          operator_argument_type(elements, "rightarg")));
                break;
            }
            case ObjectKind::Rule:
                if (node->node_case == PG_QUERY__NODE__NODE_RULE_STMT && node->rule_stmt->relation) {
                    out.push_back(fmt::format("drop rule\t\t{} on {};", quote_ident(node->rule_stmt->rulename ? node->rule_stmt->rulename : ""),
                                              relation_text(node->rule_stmt->relation)));
                }
                break;
            case ObjectKind::Policy:
                if (node->node_case == PG_QUERY__NODE__NODE_CREATE_POLICY_STMT && node->create_policy_stmt->table) {
                    const auto* p = node->create_policy_stmt;
                    out.push_back(fmt::format("drop policy\t\t{} on {};", quote_ident(p->policy_name ? p->policy_name : ""),
                                              relation_text(p->table)));
                }
                break;
            default:
                break;
        }
    }
    return joined(out, "\n");
}

// The index is qualified with the key's schema, whatever the line itself names.
std::optional<std::string> index_drops(std::string_view schema, std::string_view current) {
    std::vector<std::string> out;
    for (auto line : lines_of(current)) {
        std::string_view rest;
        // 19 and 12 are the lengths of the two openings, so the remainder starts right after the
        // keyword and leading_identifier reads the index name from it.
        if (line.starts_with("create unique index")) {
            rest = line.substr(19);
        } else if (line.starts_with("create index")) {
            rest = line.substr(12);
        } else {
            continue;
        }
        if (auto name = leading_identifier(rest)) {
            out.push_back(fmt::format("drop index\t\t{};", qualified_name(schema, *name)));
        }
    }
    return joined(out, "\n");
}

// `table` is the key's already-qualified name, used as given in each drop.
std::optional<std::string> trigger_drops(const std::string& table, std::string_view current) {
    std::vector<std::string> out;
    for (auto line : lines_of(current)) {
        std::string_view rest;
        // 25 and 14 are the lengths of the two openings; the first quoted identifier after them is
        // taken as the trigger's name.
        if (line.starts_with("create constraint trigger")) {
            rest = line.substr(25);
        } else if (line.starts_with("create trigger")) {
            rest = line.substr(14);
        } else {
            continue;
        }
        if (auto name = first_quoted_identifier(rest)) {
            out.push_back(fmt::format("drop trigger\t\t{} on {};", quote_ident(*name), table));
        }
    }
    return joined(out, "\n");
}

// Each "add constraint" line pairs with the nearest "alter table" line above it. One seen before
// any "alter table" is skipped.
std::optional<std::string> foreign_key_drops(std::string_view current) {
    std::vector<std::string> out;
    std::optional<std::string> table;
    for (auto line : lines_of(current)) {
        if (line.starts_with("alter table")) {
            table = std::string(trim_white_space(line.substr(11)));
        } else if (line.starts_with("add constraint")) {
            auto name = leading_identifier(line.substr(14));
            if (table && name) {
                out.push_back(fmt::format("alter table\t\t{}\n\tdrop constraint\t{};", *table, quote_ident(*name)));
            }
        }
    }
    // A blank line separates the drops because each of them spans two lines.
    return joined(out, "\n\n");
}

}  // namespace

std::optional<std::string> drop_sql(const ObjectDifference& difference, std::string_view current,
                                    const LiveRoutines& routines) {
    const ObjectKey& key = difference.key;
    const std::string qn = qualified_name(key.schema, key.name);
    switch (key.kind) {
        // The role's drop quotes only its name, since roles have no schema.
        case ObjectKind::Role:
            return fmt::format("drop role\t\t{};\n", quote_ident(key.name));
        case ObjectKind::RoleMemberships:
        case ObjectKind::Schema:
        case ObjectKind::Table:
        case ObjectKind::DefaultPrivileges:
        case ObjectKind::Settings:
            // These kinds never get a drop from here, so a caller sees none.
            return std::nullopt;
        case ObjectKind::Type:
        case ObjectKind::Domain:
        case ObjectKind::Sequence:
        case ObjectKind::View:
        case ObjectKind::MaterializedView:
        case ObjectKind::Collation:
        case ObjectKind::TextSearchDictionary:
        case ObjectKind::TextSearchConfiguration:
        case ObjectKind::Statistics:
            // The kind's own name fills in the keyword, e.g. a view gives "drop
            // view\t\t<schema>.<name>;" plus a trailing newline that the joined drops lack.
            return fmt::format("drop {}\t\t{};\n", object_kind_name(key.kind), qn);
        case ObjectKind::Function:
        case ObjectKind::Procedure:
        case ObjectKind::Aggregate: {
            // Overloads share one key, so each argument list in `routines` gets its own drop. A
            // routine the listing lacks gets none.
            auto it = routines.find(key);
            if (it == routines.end()) return std::nullopt;
            std::vector<std::string> out;
            for (const auto& args : it->second) {
                out.push_back(fmt::format("drop {}\t\t{} ({});", object_kind_name(key.kind), qn, args));
            }
            return joined(out, "\n");
        }
        case ObjectKind::Cast:
        case ObjectKind::Operator:
        case ObjectKind::Rule:
        case ObjectKind::Policy:
            // These four kinds are read from the parsed text, so a text that does not parse gives
            // none.
            return parsed_drops(key.kind, current);
        case ObjectKind::Index:
            return index_drops(key.schema, current);
        case ObjectKind::Trigger:
            return trigger_drops(qn, current);
        case ObjectKind::ForeignKey:
            return foreign_key_drops(current);
    }
    // This line is reached only for a kind value that no case above names.
    return std::nullopt;
}

}  // namespace kelm
