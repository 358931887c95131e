#include "plan/forward_rules.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "compare/comparison.hpp"
#include "compare/table_analysis.hpp"
#include "model/text.hpp"
#include "plan/inheritance.hpp"
#include "plan/replace_rules.hpp"
#include "plan/statements.hpp"
#include "plan/table_properties.hpp"
#include "sql/sql.hpp"

// A table's alteration in place: its columns' nullability and defaults,
// constraints compared by definition, renamed where only the name changed,
// the ties of sequences to its columns, and its properties.

namespace kelm {
namespace {

using namespace forward_rules;

constexpr std::string_view kTableReason =
    "table alteration has no column or constraint changes this increment can generate; other table edits not yet "
    "generated";
constexpr std::string_view kTableShellReason =
    "the table's inheritance, partitioning, access method or tablespace changed; not generated";
constexpr std::string_view kTableStatementsReason =
    "the table file changes statements other than the table's definition, owner, grants and comments; not generated";

// Whether a table's text creates it partitioned.
bool partitioned_table(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return false;
    return std::any_of(parsed->stmts().begin(), parsed->stmts().end(), [](const PgQuery__RawStmt* raw) {
        return raw->stmt && raw->stmt->node_case == PG_QUERY__NODE__NODE_CREATE_STMT &&
               raw->stmt->create_stmt->partspec != nullptr;
    });
}
// Constraints renamed from live names to new ones. Where a new name is one
// that another live constraint still holds (names swapped, or passed along
// a chain), every constraint first takes a name nobody holds, then its new
// one: renamed one by one, the first would collide.
std::vector<std::string> rename_statements(const std::string& t,
                                           const std::vector<std::pair<std::string, std::string>>& renames,
                                           const std::set<std::string>& held, const std::set<std::string>& taken) {
    auto rename = [&](const std::string& from, const std::string& to) {
        return fmt::format("alter table\t\t{}\n\trename constraint\t{} to {};", t, quote_ident(from), quote_ident(to));
    };
    std::vector<std::string> out;
    const bool collide = std::any_of(renames.begin(), renames.end(),
                                     [&](const auto& r) { return held.contains(r.second); });
    if (!collide) {
        for (const auto& [from, to] : renames) out.push_back(rename(from, to));
        return out;
    }
    std::vector<std::string> passing;
    for (std::size_t i = 0, n = 1; i < renames.size(); ++i) {
        std::string name;
        do {
            name = fmt::format("kelm_renaming_{}", n++);
        } while (taken.contains(name));
        out.push_back(rename(renames[i].first, name));
        passing.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < renames.size(); ++i) out.push_back(rename(passing[i], renames[i].second));
    return out;
}

struct ConstraintNames {
    std::vector<std::string> dropped;
    std::map<std::string, std::string> renamed;  // live name to new name
    std::vector<std::string> added;
    std::optional<std::string> refusal;  // a key dropped that live objects need
};

// Table-level constraints are compared by definition only; a changed one is
// dropped by its live name and added anew, unless it is a key (primary,
// unique or exclusion) that live objects still depend on through its index
// (a foreign key of another table): the drop would fail. The names the
// statements drop, rename and add.
ConstraintNames constraint_statements(const std::string& t, const ObjectKey& key, std::string_view desired,
                                      std::string_view current, const LiveConstraints& constraints,
                                      const LiveDependencies& dependencies, std::vector<std::string>& out) {
    const auto d = table_constraint_texts(desired);
    const auto c = table_constraint_texts(current);
    const auto live = live_table_constraints(constraints, key.schema, key.name);

    // Constraints are matched by their definitions apart from their index's
    // storage, which is changed in place.
    struct Pair {
        ConstraintStorage storage;
        std::optional<std::string> name;
        char contype = 0;
    };
    std::vector<Pair> pairs;
    std::map<char, std::size_t> counters;
    auto nth = [](const std::vector<std::string>& list, std::size_t i) -> std::optional<std::string> {
        if (i < list.size()) return list[i];
        return std::nullopt;
    };
    for (const auto& element : c) {
        std::size_t& n = counters[element.contype];
        std::optional<std::string> name;
        switch (element.contype) {
            case 'c': name = nth(live.check, n); break;
            case 'u': name = nth(live.unique, n); break;
            case 'x': name = nth(live.exclusion, n); break;
            case 'p': name = live.primary_key; break;
            default: break;
        }
        ++n;
        pairs.push_back({constraint_storage(element.definition), std::move(name), element.contype});
    }
    std::vector<ConstraintStorage> wanted;
    for (const auto& e : d) wanted.push_back(constraint_storage(e.definition));
    // The server changes no storage parameter of a partitioned table's index:
    // a key whose parameters change there is dropped and added anew.
    if (partitioned_table(desired)) {
        auto with_options = [](ConstraintStorage& storage) {
            for (const auto& [name, value] : storage.options) storage.core += fmt::format(" {}={}", name, value);
        };
        for (auto& p : pairs) with_options(p.storage);
        for (auto& w : wanted) with_options(w);
    }

    ConstraintNames names;
    std::vector<std::string> drops;
    for (const auto& p : pairs) {
        bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.core == p.storage.core; });
        if (!kept && p.name) {
            drops.push_back(fmt::format("alter table\t\t{}\n\tdrop constraint\t{};", t, quote_ident(*p.name)));
            names.dropped.push_back(*p.name);
            // A key's index carries its constraint's name.
            const bool keyed = p.contype == 'p' || p.contype == 'u' || p.contype == 'x';
            if (const auto labels = keyed ? live_dependent_labels(dependencies, {key.schema, ObjectKind::Index, *p.name})
                                          : std::vector<std::string>();
                !labels.empty() && !names.refusal) {
                const bool again = std::any_of(d.begin(), d.end(), [&](const auto& e) { return e.name == p.name; });
                names.refusal = fmt::format("constraint {} is dropped{}, and {}", quote_ident(*p.name),
                                            again ? " and added anew" : "", depended_on_by(labels));
            }
        }
    }
    std::stable_sort(drops.begin(), drops.end());

    // A kept constraint whose name changed is renamed; names are otherwise
    // not compared.
    std::vector<std::pair<std::string, std::string>> renames;  // live name, new name
    std::vector<std::string> storage;
    std::vector<bool> used(pairs.size(), false);
    std::vector<const TableConstraintText*> adds;
    for (std::size_t k = 0; k < d.size(); ++k) {
        const auto& e = d[k];
        const auto& w = wanted[k];
        auto p = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.storage.core == w.core; });
        if (p == pairs.end()) {
            adds.push_back(&e);
            continue;
        }
        auto unused = std::find_if(p, pairs.end(), [&](const Pair& q) {
            return !used[&q - pairs.data()] && q.storage.core == w.core;
        });
        if (unused == pairs.end()) continue;
        used[unused - pairs.begin()] = true;
        if (e.name && unused->name && *e.name != *unused->name) {
            renames.emplace_back(*unused->name, *e.name);
            names.renamed.emplace(*unused->name, *e.name);
        }
        // The index is named as its constraint is, once renamed.
        const std::optional<std::string>& index = e.name ? e.name : unused->name;
        if (index) {
            for (auto& s : index_storage_changes(qualified_name(key.schema, *index), w, unused->storage)) {
                storage.push_back(std::move(s));
            }
        }
    }
    std::stable_sort(adds.begin(), adds.end(), [](const auto* a, const auto* b) { return a->definition < b->definition; });

    std::set<std::string> held;   // live names still there when the renames run
    std::set<std::string> taken;  // every name either side holds
    for (const auto& p : pairs) {
        if (!p.name) continue;
        taken.insert(*p.name);
        if (std::find(names.dropped.begin(), names.dropped.end(), *p.name) == names.dropped.end()) held.insert(*p.name);
    }
    for (const auto& e : d) {
        if (e.name) taken.insert(*e.name);
    }
    for (auto& s : drops) out.push_back(std::move(s));
    for (auto& s : rename_statements(t, renames, held, taken)) out.push_back(std::move(s));
    for (auto& s : storage) out.push_back(std::move(s));
    for (const auto* e : adds) {
        if (e->name) {
            out.push_back(fmt::format("alter table\t\t{}\n\tadd constraint\t{} {};", t, quote_ident(*e->name), e->definition));
            names.added.push_back(*e->name);
        } else {
            out.push_back(fmt::format("alter table\t\t{}\n\tadd {};", t, e->definition));
        }
    }
    return names;
}

std::string constraint_comment_removal(const std::string& t, const std::string& name) {
    return fmt::format("comment on constraint {} on {} is null;", quote_ident(name), t);
}

// The comment changes of a table whose constraints the plan drops and adds:
// a constraint dropped and added again has lost its comment, though both
// texts hold the same one, so `desired`'s is given again; one dropped takes
// its comment with it, and one renamed keeps it under its new name, which is
// where a comment `desired` no longer holds is removed.
void settle_constraint_comments(const std::string& t, std::string_view desired, const ConstraintNames& names,
                                std::vector<std::string>& comments) {
    if (names.dropped.empty() && names.renamed.empty() && names.added.empty()) return;
    const std::vector<std::string> wanted = comment_statements(desired);
    for (const auto& name : names.added) {
        const std::string target = constraint_comment_removal(t, name);
        for (const auto& comment : wanted) {
            const auto removal = comment_removal_sql(comment);
            if (!removal || !same_sql(*removal, target)) continue;
            if (std::none_of(comments.begin(), comments.end(), [&](const std::string& c) { return same_sql(c, comment); })) {
                comments.push_back(comment);
            }
        }
    }
    for (const auto& name : names.dropped) {
        const std::string removal = constraint_comment_removal(t, name);
        std::erase_if(comments, [&](const std::string& c) { return same_sql(c, removal); });
    }
    for (const auto& [from, to] : names.renamed) {
        const std::string removal = constraint_comment_removal(t, from);
        for (auto& comment : comments) {
            if (same_sql(comment, removal)) comment = constraint_comment_removal(t, to);
        }
    }
}

// A column's definition without its nullability and default, the two parts
// that are altered in place: anything else that changed would be left out.
std::string column_residue(std::string_view definition) {
    static constexpr std::string_view kProbePrefix = "create table t (c ";
    auto parsed = try_parse_sql(fmt::format("{}{});", kProbePrefix, definition));
    const PgQuery__Node* first = parsed ? parsed->first_stmt() : nullptr;
    if (!first || first->node_case != PG_QUERY__NODE__NODE_CREATE_STMT || first->create_stmt->n_table_elts == 0 ||
        !first->create_stmt->table_elts[0] || first->create_stmt->table_elts[0]->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) {
        return collapse_whitespace_between_tokens(definition);
    }
    const PgQuery__ColumnDef* column = first->create_stmt->table_elts[0]->column_def;
    std::vector<std::size_t> offsets;
    std::vector<bool> cut;
    for (std::size_t i = 0; i < column->n_constraints; ++i) {
        const PgQuery__Node* n = column->constraints[i];
        if (!n || n->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) continue;
        const auto* c = n->constraint;
        offsets.push_back(c->location < static_cast<int32_t>(kProbePrefix.size())
                              ? definition.size()
                              : std::min(definition.size(), static_cast<std::size_t>(c->location) - kProbePrefix.size()));
        cut.push_back(c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_NULL ||
                      c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL ||
                      c->contype == PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT);
    }
    std::string residue;
    std::size_t at = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (!cut[i] || offsets[i] < at) continue;
        std::size_t end = definition.size();
        for (std::size_t off : offsets) {
            if (off > offsets[i]) end = std::min(end, off);
        }
        residue += definition.substr(at, offsets[i] - at);
        residue += ' ';
        at = end;
    }
    residue += definition.substr(at);
    return collapse_whitespace_between_tokens(residue);
}

// A column's compression is a table property, planned on its own.
std::string without_compression(const std::string& residue) {
    static const std::regex clause(R"((^| )compression ("([^"]|"")*"|[A-Za-z0-9_$]+)( |$))", std::regex::icase);
    return collapse_whitespace_between_tokens(std::regex_replace(residue, clause, " "));
}

bool same_column_residue(std::string_view desired, std::string_view current) {
    const std::string a = without_compression(column_residue(desired));
    const std::string b = without_compression(column_residue(current));
    return a == b || same_sql(fmt::format("create table t (c {});", a), fmt::format("create table t (c {});", b));
}

// An identity column's sequence named other than its file says, and
// nothing else of the column changed (a table or column renamed keeps the
// sequence's old name, which is the old default): the sequence is renamed
// to the file's name, the server's default for the column when the file
// names none. None when more differs, or the schema would change.
std::optional<std::string> identity_sequence_rename(const ObjectKey& key, const std::string& column,
                                                    std::string_view desired, std::string_view current) {
    static const std::regex named(R"( ?sequence name ("(?:[^"]|"")+")\.("(?:[^"]|"")+") ?)");
    auto split = [&](std::string_view definition) {
        std::string text(definition);
        std::smatch m;
        std::optional<std::pair<std::string, std::string>> name;
        if (std::regex_search(text, m, named)) {
            name.emplace(m[1].str(), m[2].str());
            const bool alone = m.prefix().str().ends_with("(") && m.suffix().str().starts_with(")");
            text = alone ? m.prefix().str().substr(0, m.prefix().length() - 1) + m.suffix().str().substr(1)
                         : m.prefix().str() + (m.prefix().str().ends_with("(") ? "" : " ") + m.suffix().str();
            while (text.find("  ") != std::string::npos) text.replace(text.find("  "), 2, " ");
            while (!text.empty() && text.back() == ' ') text.pop_back();
        }
        return std::pair{text, name};
    };
    const auto [wanted_text, wanted_name] = split(desired);
    const auto [live_text, live_name] = split(current);
    if (!wanted_name && !live_name) return std::nullopt;
    if (!same_column_residue(wanted_text, live_text)) return std::nullopt;
    if (desired.find(" identity") == std::string_view::npos) return std::nullopt;
    const std::string schema = quote_ident(key.schema);
    const std::string fallback = quote_ident(key.name + "_" + column + "_seq");
    const std::string wanted_schema = wanted_name ? wanted_name->first : schema;
    const std::string wanted = wanted_name ? wanted_name->second : fallback;
    const std::string live_schema = live_name ? live_name->first : schema;
    const std::string live = live_name ? live_name->second : fallback;
    const bool by_default = !wanted_name || !live_name;
    if (wanted_schema != live_schema || (by_default && (key.name + "_" + column + "_seq").size() > 63)) {
        return std::nullopt;  // the server would shorten the default name in a way not worked out here
    }
    return fmt::format("alter sequence\t{}.{}\n\trename to\t{};", live_schema, live, wanted);
}

// The CREATE TABLE with an empty element list, as a tree without locations:
// inheritance, partitioning, the access method and the tablespace, none of
// which is altered in place. Its storage parameters and persistence are, as
// table properties, so they are left out.
std::optional<std::string> table_shell(std::string_view text) {
    auto parsed = try_parse_sql(text);
    if (!parsed || parsed->stmts().empty()) return std::nullopt;
    const PgQuery__RawStmt& first = *parsed->stmts()[0];
    if (!first.stmt || first.stmt->node_case != PG_QUERY__NODE__NODE_CREATE_STMT) return std::nullopt;
    // Read from the tree, not the text: a partition's element list is
    // optional and follows PARTITION OF, so its first parenthesis may be the
    // bound's.
    const std::string statement = statement_slice_text(text, first);
    auto trees = statement_trees(statement);
    if (!trees) return statement;
    nlohmann::json out = nlohmann::json::array();
    for (auto& tree : *trees) {
        nlohmann::json& create = tree["CreateStmt"];
        if (!create.is_object()) continue;
        create.erase("tableElts");
        create.erase("options");
        if (create.contains("relation")) create["relation"].erase("relpersistence");
        out.push_back(std::move(create));
    }
    return out.dump();
}

// Statements beside the CREATE TABLE that name what they act on (a
// sequence tied, a constraint added NOT VALID), with that name.
using NamedStatements = std::vector<std::pair<std::string, std::string>>;  // name, statement

// The statements of `list` that `name_of` names, taken out of it.
NamedStatements take_named(std::vector<std::string>& list,
                           std::optional<std::string> (*name_of)(const std::string& statement)) {
    NamedStatements out;
    std::erase_if(list, [&](const std::string& statement) {
        auto name = name_of(statement);
        if (name) out.emplace_back(std::move(*name), statement);
        return name.has_value();
    });
    return out;
}

bool among(const NamedStatements& list, const std::string& statement) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return same_sql(p.second, statement); });
}

// `alter sequence S owned by T.c`, which the export writes in the file of the
// table whose column owns S (a serial column's sequence): the sequence S.
std::optional<std::string> owned_sequence(const std::string& statement) {
    const auto parsed = try_parse_sql(statement);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_SEQ_STMT || !node->alter_seq_stmt->sequence) {
        return std::nullopt;
    }
    const PgQuery__AlterSeqStmt& alter = *node->alter_seq_stmt;
    if (alter.n_options != 1 || !alter.options[0] || alter.options[0]->node_case != PG_QUERY__NODE__NODE_DEF_ELEM ||
        !alter.options[0]->def_elem->defname || std::string_view(alter.options[0]->def_elem->defname) != "owned_by") {
        return std::nullopt;
    }
    const PgQuery__RangeVar& sequence = *alter.sequence;
    if (!sequence.relname) return std::nullopt;
    return sequence.schemaname && *sequence.schemaname ? qualified_name(sequence.schemaname, sequence.relname)
                                                       : quote_ident(sequence.relname);
}

// Ties of sequences to the table's columns that the two texts do not share:
// the live-only ones are cut (unless the plan ties the sequence anew, which
// cuts the old tie whatever runs first), the desired-only ones made (after
// the columns they name exist). Both are taken out of `d` and `c`.
std::vector<std::string> sequence_ownership_changes(std::vector<std::string>& d, std::vector<std::string>& c,
                                                    const std::set<std::string>& tied_sequences, bool& left_to_another) {
    const NamedStatements wanted = take_named(d, owned_sequence);
    const NamedStatements held = take_named(c, owned_sequence);
    std::vector<std::string> out;
    for (const auto& [sequence, statement] : held) {
        if (among(wanted, statement)) continue;
        if (tied_sequences.contains(sequence)) {
            left_to_another = true;
        } else {
            out.push_back(fmt::format("alter sequence\t{}\n\towned by\tnone;", sequence));
        }
    }
    for (const auto& [sequence, statement] : wanted) {
        if (!among(held, statement)) out.push_back(statement);
    }
    return out;
}

// The name of the constraint an `alter table ... add constraint ... not
// valid` adds, which the export writes beside the CREATE TABLE (inside it a
// constraint is always valid).
std::optional<std::string> unvalidated_constraint(const std::string& statement) {
    const auto parsed = try_parse_sql(statement);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT || node->alter_table_stmt->n_cmds != 1) {
        return std::nullopt;
    }
    const PgQuery__Node* cmd = node->alter_table_stmt->cmds[0];
    if (!cmd || cmd->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD ||
        cmd->alter_table_cmd->subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_AddConstraint || !cmd->alter_table_cmd->def ||
        cmd->alter_table_cmd->def->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) {
        return std::nullopt;
    }
    const PgQuery__Constraint& constraint = *cmd->alter_table_cmd->def->constraint;
    if (!constraint.skip_validation || !constraint.conname) return std::nullopt;
    return std::string(constraint.conname);
}

// Constraints added NOT VALID that the two texts do not share, taken out
// of `d` and `c`: a live one is dropped before the definition's own
// constraints are compared (which then add a valid one of its name), a
// desired one added after them (once they dropped a valid one of its name).
struct UnvalidatedChanges {
    std::vector<std::string> drops;
    std::vector<std::string> adds;
    std::vector<std::string> dropped;  // names
    std::vector<std::string> added;
};

UnvalidatedChanges unvalidated_constraint_changes(const std::string& t, std::vector<std::string>& d,
                                                  std::vector<std::string>& c) {
    const NamedStatements wanted = take_named(d, unvalidated_constraint);
    const NamedStatements held = take_named(c, unvalidated_constraint);
    UnvalidatedChanges out;
    for (const auto& [name, statement] : held) {
        if (among(wanted, statement)) continue;
        out.drops.push_back(fmt::format("alter table\t\t{}\n\tdrop constraint\t{};", t, quote_ident(name)));
        out.dropped.push_back(name);
    }
    for (const auto& [name, statement] : wanted) {
        if (among(held, statement)) continue;
        out.adds.push_back(statement);
        out.added.push_back(name);
    }
    return out;
}

}  // namespace

ForwardSql forward_rules::table_rule(const ObjectKey& key, std::string_view desired, std::string_view current,
                                     const LiveConstraints& constraints, const LiveDependencies& dependencies,
                                     const std::set<std::string>& tied_sequences) {
    const std::string t = qualified_name(key.schema, key.name);
    std::map<std::string, bool> current_nullable, desired_nullable;
    for (const auto& shape : table_column_shapes(current)) current_nullable.emplace(shape.name, shape.nullable);
    std::map<std::string, std::string> current_definitions;
    for (const auto& column : column_definition_texts(current)) current_definitions.emplace(column.name, column.definition);

    // Statements beside the CREATE TABLE other than owner, grants and comments
    // have no alteration here; leaving them out would never converge.
    auto d = definition_statements(desired);
    auto c = definition_statements(current);
    // Storage, statistics, options, replica identity and clustering are
    // planned as table properties.
    for (auto* list : {&d, &c}) {
        if (!*list || (*list)->empty()) continue;
        (*list)->erase(std::remove_if((*list)->begin() + 1, (*list)->end(), is_table_property_statement),
                       (*list)->end());
    }
    // A child's own default of a column it inherits, in a statement of its
    // own, is set here when the desired file gives one; one gone back to its
    // parent's is the plan's to settle (settle_inherited_defaults).
    std::map<std::string, std::optional<std::string>> desired_own, current_own;
    for (auto [list, own] : {std::pair{&d, &desired_own}, std::pair{&c, &current_own}}) {
        if (!*list || (*list)->empty()) continue;
        (*list)->erase(std::remove_if((*list)->begin() + 1, (*list)->end(),
                                      [&, own = own](const std::string& statement) {
                                          const auto sets = column_defaults_set_in(statement, key.schema);
                                          if (sets.size() != 1 || sets[0].schema != key.schema ||
                                              sets[0].table != key.name) {
                                              return false;
                                          }
                                          (*own)[sets[0].column] = sets[0].expression;
                                          return true;
                                      }),
                       (*list)->end());
    }
    std::vector<std::string> ownership;
    bool tie_left_to_another = false;  // the only change may be a tie another table's statement cuts
    if (d && c) ownership = sequence_ownership_changes(*d, *c, tied_sequences, tie_left_to_another);
    UnvalidatedChanges unvalidated;
    if (d && c) unvalidated = unvalidated_constraint_changes(t, *d, *c);
    if (d && c && !d->empty() && !c->empty() &&
        !std::equal(d->begin() + 1, d->end(), c->begin() + 1, c->end(),
                    [](const std::string& a, const std::string& b) { return same_sql(a, b); })) {
        return refuse(kTableStatementsReason);
    }

    auto desired_shell = table_shell(desired);
    auto current_shell = table_shell(current);
    if (desired_shell && current_shell && !same_sql(*desired_shell, *current_shell)) {
        return refuse(kTableShellReason);
    }
    std::vector<std::string> sequence_renames;
    for (const auto& column : column_definition_texts(desired)) {
        auto live = current_definitions.find(column.name);
        if (live == current_definitions.end() || same_column_residue(column.definition, live->second)) continue;
        if (auto rename = identity_sequence_rename(key, column.name, column.definition, live->second)) {
            sequence_renames.push_back(std::move(*rename));
            continue;
        }
        return refuse(fmt::format("column {} changes beyond its nullability and default; not generated",
                                  quote_ident(column.name)));
    }

    std::vector<std::string> statements = std::move(sequence_renames);
    PrivilegeChanges privileges = privilege_changes(desired, current);
    for (auto& s : privileges.undone) statements.push_back(std::move(s));
    if (auto owner = owner_change_sql(desired, current)) statements.push_back(std::move(*owner));
    // Grants and comments after the columns they may name.
    std::vector<std::string> comments = comment_changes(desired, current);

    const auto desired_columns = column_definition_texts(desired);
    std::vector<std::string> added_comments;
    for (const auto& column : desired_columns) {
        if (current_nullable.contains(column.name)) continue;
        std::string s = fmt::format("alter table\t\t{}\n\tadd column\t{} {};", t, quote_ident(column.name), column.definition);
        if (auto comment = column_comment_statement(desired, column.name)) {
            s += "\n" + *comment;
            added_comments.push_back(*comment);
        }
        statements.push_back(std::move(s));
    }

    for (const auto& shape : table_column_shapes(desired)) desired_nullable.emplace(shape.name, shape.nullable);
    // A NOT NULL goes once the keys and the replica identity that need it
    // have gone.
    std::vector<std::string> nullability_drops;
    for (const auto& column : desired_columns) {
        auto live = current_definitions.find(column.name);
        if (live == current_definitions.end()) continue;
        // Nullability only on this table: the children and partitions keep
        // what they declare themselves (their own files say it), except the
        // NOT NULL a partitioned table's partitions must share. A default
        // from above, as the children that follow it take it; the plan sets
        // again those that have their own (settle_inherited_defaults).
        auto alter = [&](std::string_view action, bool only = true, std::vector<std::string>* to = nullptr) {
            (to ? *to : statements)
                .push_back(fmt::format("alter table{}{}\n\talter column\t{} {};", only ? " only\t" : "\t\t", t,
                                       quote_ident(column.name), action));
        };
        auto dn = desired_nullable.find(column.name);
        auto cn = current_nullable.find(column.name);
        if (dn != desired_nullable.end() && cn != current_nullable.end() && dn->second != cn->second) {
            if (dn->second) {
                alter("drop not null", !partitioned_table(desired), &nullability_drops);
            } else {
                alter("set not null", !partitioned_table(desired));
            }
        }
        auto dd = column_default_text(column.definition);
        auto cd = column_default_text(live->second);
        // Defaults spelled apart but read alike are the same default.
        if (dd && cd && *cd != *dd && same_sql(fmt::format("select {}", *dd), fmt::format("select {}", *cd))) cd = dd;
        if (dd && (!cd || *cd != *dd)) {
            alter(fmt::format("set default {}", *dd), false);
        } else if (!dd && cd) {
            alter("drop default", false);
        }
    }
    bool left_to_the_parent = false;
    for (const auto& [column, expression] : desired_own) {
        auto live = current_own.find(column);
        if (live != current_own.end() &&
            (live->second == expression ||
             (expression && live->second &&
              same_sql(fmt::format("select {}", *expression), fmt::format("select {}", *live->second))))) {
            continue;
        }
        statements.push_back(fmt::format("alter table\t\t{}\n\talter column\t{} {};", t, quote_ident(column),
                                         expression ? "set default " + *expression : std::string("drop default")));
    }
    for (const auto& [column, _] : current_own) left_to_the_parent |= !desired_own.contains(column);
    for (auto& s : privileges.added) statements.push_back(std::move(s));

    for (auto& s : ownership) statements.push_back(std::move(s));
    for (auto& s : unvalidated.drops) statements.push_back(std::move(s));
    ConstraintNames names = constraint_statements(t, key, desired, current, constraints, dependencies, statements);
    if (names.refusal) return refuse(*names.refusal);
    for (auto& s : unvalidated.adds) statements.push_back(std::move(s));
    names.dropped.insert(names.dropped.end(), unvalidated.dropped.begin(), unvalidated.dropped.end());
    names.added.insert(names.added.end(), unvalidated.added.begin(), unvalidated.added.end());
    settle_constraint_comments(t, desired, names, comments);
    auto properties = table_property_changes(t, desired, current, {names.dropped.begin(), names.dropped.end()});
    if (properties.refusal) return refuse(*properties.refusal);
    for (auto& s : properties.statements) statements.push_back(std::move(s));
    for (auto& s : nullability_drops) statements.push_back(std::move(s));
    for (auto& comment : comments) {
        bool with_its_column = std::any_of(added_comments.begin(), added_comments.end(),
                                           [&](const std::string& a) { return same_sql(a, comment); });
        if (!with_its_column) statements.push_back(std::move(comment));
    }
    if (statements.empty() && (tie_left_to_another || left_to_the_parent)) return {};
    return sql_of(statements, kTableReason);
}

std::set<std::string> sequences_tied_in(const std::vector<std::string_view>& table_texts) {
    std::set<std::string> out;
    for (const std::string_view text : table_texts) {
        const auto statements = definition_statements(text);
        if (!statements) continue;
        for (const auto& statement : *statements) {
            if (auto sequence = owned_sequence(statement)) out.insert(std::move(*sequence));
        }
    }
    return out;
}

}  // namespace kelm
