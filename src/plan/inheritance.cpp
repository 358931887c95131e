/*
 * Works out the statements that give partitions and inheriting children their own trigger firings
 * and column defaults again after the plan changes them on a parent in a way that carries down.
 * Both passes parse SQL texts into facts (parents, triggers made, firings, default settings) and
 * build a DesiredTree of the repository's tables with their parents and children. They then walk
 * from each table set from above down through its descendants and emit one alter table statement
 * per table and trigger, or table and column, that keeps a value of its own. Statements are
 * ordered by inheritance depth, parents first, so a child's own setting runs after the parent's
 * statement that would carry over it.
 */
#include "plan/inheritance.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "compare/table_analysis.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/table_properties.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using Relation = std::pair<std::string, std::string>;  // schema, name
using TriggerOn = std::pair<Relation, std::string>;     // table, trigger name

// An absent or empty schema name falls back to `schema`, the reading schema, and a missing
// relation name becomes an empty one.
Relation relation_of(const PgQuery__RangeVar& range, const std::string& schema) {
    return {range.schemaname && *range.schemaname ? range.schemaname : schema, range.relname ? range.relname : ""};
}

// Only the four enable/disable trigger subtypes map to a letter; any other subtype gives none, and
// facts_of then skips that command.
std::optional<char> firing_of(PgQuery__AlterTableType subtype) {
    switch (subtype) {
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig: return 'O';
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig: return 'D';
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig: return 'A';
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig: return 'R';
        default: return std::nullopt;
    }
}

// What a text says of triggers and partitions, its unqualified names read in
// `schema` (the object's own).
struct TriggerFacts {
    // Set only when the CREATE has a partition bound and exactly one parent; a plain INHERITS list
    // fills `parents` alone.
    std::optional<Relation> parent;  // of a partition
    std::vector<Relation> parents;   // of a partition or a child, first parent first
    std::vector<TriggerOn> made;
    struct Firing {
        TriggerOn trigger;
        char firing;
        bool from_above;  // without ONLY: every clone below follows
    };
    std::vector<Firing> firings;
};

// Walks every parsed statement: CREATE TABLE gives parents, CREATE TRIGGER gives triggers made,
// ALTER TABLE gives firings. Text that fails to parse yields empty facts rather than an error, so
// its parents and triggers simply go unseen.
TriggerFacts facts_of(std::string_view text, const std::string& schema) {
    TriggerFacts out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_CREATE_STMT) {
            const PgQuery__CreateStmt& create = *node->create_stmt;
            for (std::size_t i = 0; i < create.n_inh_relations; ++i) {
                if (create.inh_relations[i]->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) {
                    out.parents.push_back(relation_of(*create.inh_relations[i]->range_var, schema));
                }
            }
            if (create.partbound && out.parents.size() == 1) out.parent = out.parents.front();
        } else if (node->node_case == PG_QUERY__NODE__NODE_CREATE_TRIG_STMT && node->create_trig_stmt->relation) {
            const PgQuery__CreateTrigStmt& trigger = *node->create_trig_stmt;
            out.made.push_back({relation_of(*trigger.relation, schema), trigger.trigname ? trigger.trigname : ""});
        } else if (node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT && node->alter_table_stmt->relation) {
            const PgQuery__AlterTableStmt& alter = *node->alter_table_stmt;
            const Relation table = relation_of(*alter.relation, schema);
            for (std::size_t i = 0; i < alter.n_cmds; ++i) {
                const PgQuery__Node* cmd = alter.cmds[i];
                if (!cmd || cmd->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD || !cmd->alter_table_cmd->name) {
                    continue;
                }
                // A command with no trigger name was already skipped above, so every firing names
                // its trigger.
                if (auto firing = firing_of(cmd->alter_table_cmd->subtype)) {
                    out.firings.push_back(
                        {{table, cmd->alter_table_cmd->name}, *firing, static_cast<bool>(alter.relation->inh)});
                }
            }
        }
    }
    return out;
}

// A cheap check before parsing; it looks only for the all-lower and all-upper spellings.
bool mentions_triggers(std::string_view text) {
    return text.find("trigger") != std::string_view::npos || text.find("TRIGGER") != std::string_view::npos;
}

bool mentions_parents(std::string_view text) {
    for (const char* word : {"partition of", "PARTITION OF", "inherits", "INHERITS"}) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// The desired tables' partitions and children.
struct DesiredTree {
    std::map<Relation, Relation> parent;                      // a partition's
    std::map<Relation, std::vector<Relation>> partitions;
    std::map<Relation, std::vector<Relation>> children;       // partitions and inheriting children, of any parent
    std::map<Relation, std::vector<Relation>> parents;        // of every table with any
    std::map<Relation, std::string_view> text;                // of every table

    // Every table's text is kept, but only texts naming a parent are parsed, since the maps other
    // than `text` concern parents alone.
    explicit DesiredTree(const ObjectSet& desired) {
        for (const ObjectFile& file : desired) {
            if (file.key.kind != ObjectKind::Table) continue;
            const Relation self{file.key.schema, file.key.name};
            text[self] = file.text;
            if (!mentions_parents(file.text)) continue;
            const TriggerFacts facts = facts_of(file.text, file.key.schema);
            if (facts.parent) {
                parent[self] = *facts.parent;
                partitions[*facts.parent].push_back(self);
            }
            for (const Relation& up : facts.parents) children[up].push_back(self);
            if (!facts.parents.empty()) parents[self] = facts.parents;
        }
    }

    // How many generations of parents a table has, along its longest line.
    std::size_t depth(const Relation& table, std::size_t guard = 0) const {
        // The guard stops the climb once it has gone deeper than there are tables with parents, so
        // a cycle of parents ends with 0 instead of recursing forever. Example: a has no parents,
        // b inherits a, c is a partition of b: depth(a)=0, depth(b)=1, depth(c)=2.
        auto up = parents.find(table);
        if (up == parents.end() || guard > parents.size()) return 0;
        std::size_t deepest = 0;
        for (const Relation& p : up->second) deepest = std::max(deepest, depth(p, guard + 1) + 1);
        return deepest;
    }
};

// What the desired files make each clone fire as.
struct DesiredFirings : DesiredTree {
    std::map<TriggerOn, char> own;  // set in a file (a clone's in its table's, a trigger's in its own)
    std::set<TriggerOn> made;

    // Table and trigger files both count; when two files set the same trigger's firing, the later
    // file in `desired` wins.
    explicit DesiredFirings(const ObjectSet& desired) : DesiredTree(desired) {
        for (const ObjectFile& file : desired) {
            if (file.key.kind != ObjectKind::Table && file.key.kind != ObjectKind::Trigger) continue;
            if (!mentions_triggers(file.text)) continue;
            TriggerFacts facts = facts_of(file.text, file.key.schema);
            for (auto& trigger : facts.made) made.insert(std::move(trigger));
            for (const auto& f : facts.firings) own[f.trigger] = f.firing;
        }
    }

    // What the clone (or trigger) fires as; none where the trigger does not stay.
    std::optional<char> firing(const TriggerOn& trigger) const {
        // Lookup order: a firing set in a file, then 'O' for a trigger a file creates, then the
        // same trigger name on the partition's parent. Example: c is a partition of p, p's file
        // creates trigger t and c's file says nothing of it, so firing({c,t}) climbs to p and
        // gives 'O'. The climb follows `parent`, which holds partitions only, never inheriting
        // children.
        if (auto it = own.find(trigger); it != own.end()) return it->second;
        if (made.contains(trigger)) return 'O';
        auto up = parent.find(trigger.first);
        if (up == parent.end()) return std::nullopt;
        return firing({up->second, trigger.second});
    }
};

}  // namespace

// Takes the plan's firing statements and returns the unread ones unchanged, followed by
// regenerated firing statements: one per trigger the plan sets plus one per partition clone whose
// file fires it its own way, each with the firing the desired files give.
std::vector<PlanStatement> settle_trigger_firings(std::vector<PlanStatement> firings,
                                                  const std::vector<PlanItem>& items, const ObjectSet& desired) {
    // What the plan sets from above: the firings themselves, and the trigger
    // statements it runs before them.
    std::vector<TriggerOn> from_above;
    std::map<TriggerOn, ObjectKey> set_by;  // the table statements, by what they set
    std::vector<PlanStatement> out;
    for (PlanStatement& statement : firings) {
        const TriggerFacts facts = facts_of(statement.sql, statement.object.schema);
        // A statement that does set firings is not kept: its settings are written again below from
        // the desired files.
        if (facts.firings.empty()) out.push_back(std::move(statement));  // not read here: kept as it is
        for (const auto& f : facts.firings) {
            // emplace keeps the first statement's object when two statements set the same trigger.
            set_by.emplace(f.trigger, statement.object);
            from_above.push_back(f.trigger);
        }
    }
    for (const PlanItem& item : items) {
        if (item.kind != ObjectKind::Trigger || !mentions_triggers(item.statement.sql)) continue;
        TriggerFacts facts = facts_of(item.statement.sql, item.statement.object.schema);
        // A trigger the plan creates puts clones on every partition below, so its table counts as
        // set from above.
        for (auto& trigger : facts.made) from_above.push_back(std::move(trigger));
        for (auto& f : facts.firings) {
            if (f.from_above) from_above.push_back(std::move(f.trigger));
        }
    }
    if (from_above.empty()) return out;

    const DesiredFirings wanted(desired);
    // Below each, the partitions whose files fire the trigger their own way.
    for (std::size_t i = 0; i < from_above.size(); ++i) {
        auto below = wanted.partitions.find(from_above[i].first);
        if (below == wanted.partitions.end()) continue;
        for (const Relation& child : below->second) {
            const TriggerOn clone{child, from_above[i].second};
            // A clone its own file fires differently gets a statement of its own, keyed to the
            // partition's table, unless a plan statement already sets it.
            if (wanted.own.contains(clone) && !set_by.contains(clone)) {
                set_by.emplace(clone, ObjectKey{child.first, ObjectKind::Table, child.second});
                from_above.push_back(clone);
            } else if (!wanted.own.contains(clone)) {
                from_above.push_back(clone);  // follows; its own partitions may not
            }
        }
    }

    std::vector<std::pair<std::size_t, PlanStatement>> settled;
    for (const auto& [trigger, object] : set_by) {
        const std::optional<char> firing = wanted.firing(trigger);
        // No firing means no file creates the trigger at that table or any partition parent, so no
        // statement is written for it.
        if (!firing) continue;  // the trigger goes, and its clones with it
        settled.push_back({wanted.depth(trigger.first),
                           PlanStatement{object, fmt::format("alter table\t\t{}\n\t{} trigger {};",
                                                             qualified_name(trigger.first.first, trigger.first.second),
                                                             trigger_firing_action(*firing),
                                                             quote_ident(trigger.second))}});
    }
    // Stable, so within one depth the set_by map's order is kept; shallower tables come first.
    std::stable_sort(settled.begin(), settled.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, statement] : settled) out.push_back(std::move(statement));
    return out;
}

// Collects ALTER TABLE ... ALTER COLUMN ... SET/DROP DEFAULT statements. Example: "alter table
// only s.t alter column c set default 0;" gives schema s, table t, column c, expression "0",
// from_above false; an unqualified table is read in `schema`.
std::vector<ColumnDefaultSet> column_defaults_set_in(std::string_view text, const std::string& schema) {
    std::vector<ColumnDefaultSet> out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) continue;
        const PgQuery__AlterTableStmt& alter = *node->alter_table_stmt;
        // Only statements with exactly one command are read; a multi-command ALTER TABLE is
        // skipped.
        if (!alter.relation || alter.n_cmds != 1 || !alter.cmds[0] ||
            alter.cmds[0]->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) {
            continue;
        }
        const PgQuery__AlterTableCmd& cmd = *alter.cmds[0]->alter_table_cmd;
        if (cmd.subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_ColumnDefault || !cmd.name) continue;
        const Relation table = relation_of(*alter.relation, schema);
        ColumnDefaultSet set{table.first, table.second, cmd.name, std::nullopt, static_cast<bool>(alter.relation->inh)};
        // Without a default expression the command is DROP DEFAULT and `expression` stays empty.
        if (cmd.def) {
            // The expression's text: all after SET DEFAULT.
            const std::string statement = statement_slice_text(text, *raw);
            std::optional<ScanResult> scanned;
            try {
                scanned.emplace(scan_sql(statement));
            } catch (const Error&) {
                // A statement that cannot be scanned is left out entirely rather than reported as
                // a drop.
                continue;
            }
            const auto tokens = scanned->tokens();
            // The bound keeps a token after DEFAULT, where the expression starts.
            for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
                if (tokens[i]->token == PG_QUERY__TOKEN__SET && tokens[i + 1]->token == PG_QUERY__TOKEN__DEFAULT) {
                    std::string_view rest = trim_white_space(std::string_view(statement).substr(tokens[i + 2]->start));
                    while (!rest.empty() && rest.back() == ';') rest = trim_white_space(rest.substr(0, rest.size() - 1));
                    set.expression = std::string(rest);
                    break;
                }
            }
            // SET DEFAULT whose expression could not be found is dropped instead of passing as
            // DROP DEFAULT.
            if (!set.expression) continue;
        }
        out.push_back(std::move(set));
    }
    return out;
}

namespace {

bool mentions_defaults(std::string_view text) {
    return text.find("default") != std::string_view::npos || text.find("DEFAULT") != std::string_view::npos;
}

// The table's own default of `column`, where its file gives it one: set or
// dropped by a statement of its own, or that of a column its CREATE TABLE
// declares (for a child, inherited and its own at once). None when it
// follows its parent.
std::optional<std::optional<std::string>> own_default(const Relation& table, std::string_view text,
                                                      const std::string& column) {
    // Outer empty means the table follows its parent; inner empty means the file drops or gives no
    // default. A later statement for the same column overrides an earlier one.
    std::optional<std::optional<std::string>> own;
    for (auto& set : column_defaults_set_in(text, table.first)) {
        if (Relation{set.schema, set.table} == table && set.column == column) own = std::move(set.expression);
    }
    if (own) return own;
    const bool partition = text.find("partition of") != std::string_view::npos ||
                           text.find("PARTITION OF") != std::string_view::npos;
    // A partition's CREATE declares no columns of its own to read, so only explicit statements
    // count for it.
    if (partition) return std::nullopt;
    for (const auto& declared : column_definition_texts(text)) {
        if (declared.name == column) return column_default_text(declared.definition);
    }
    return std::nullopt;
}

// The default the desired files give the column of `table`: its own, else
// its first parent's.
std::optional<std::string> desired_default(const DesiredTree& tree, const Relation& table, const std::string& column,
                                           std::size_t guard = 0) {
    auto text = tree.text.find(table);
    // The guard caps the climb at the number of tables, ending a cycle of parents.
    if (text == tree.text.end() || guard > tree.text.size()) return std::nullopt;
    if (auto own = own_default(table, text->second, column)) return *own;
    auto up = tree.parents.find(table);
    if (up == tree.parents.end() || up->second.empty()) return std::nullopt;
    // Only the first parent is followed, matching the first-parent-first order facts_of records.
    return desired_default(tree, up->second.front(), column, guard + 1);
}

}  // namespace

// Returns alter-column statements restoring defaults below the tables whose defaults the plan sets
// without ONLY, and resetting live children that set their own default where the desired files now
// let them follow their parent.
std::vector<PlanStatement> settle_inherited_defaults(const std::vector<PlanItem>& items, const ObjectSet& desired,
                                                     const ObjectSet& current) {
    // Defaults set from above, and the columns of children that go back to
    // their parent's.
    std::vector<std::pair<Relation, std::string>> from_above;
    for (const PlanItem& item : items) {
        if (item.kind != ObjectKind::Table || !mentions_defaults(item.statement.sql)) continue;
        for (auto& set : column_defaults_set_in(item.statement.sql, item.statement.object.schema)) {
            if (set.from_above) from_above.push_back({{set.schema, set.table}, set.column});
        }
    }
    // Built lazily, so plans that touch no inherited defaults never parse the desired tables.
    std::optional<DesiredTree> tree;
    std::map<std::pair<Relation, std::string>, std::optional<std::string>> reset;
    for (const ObjectFile& file : current) {
        if (file.key.kind != ObjectKind::Table || !mentions_defaults(file.text) || !mentions_parents(file.text)) continue;
        const Relation self{file.key.schema, file.key.name};
        for (const auto& set : column_defaults_set_in(file.text, file.key.schema)) {
            if (Relation{set.schema, set.table} != self) continue;
            if (!tree) tree.emplace(desired);
            auto text = tree->text.find(self);
            auto up = tree->parents.find(self);
            // Skipped when the desired files no longer hold the table, give it no parents, or
            // still give it a default of its own.
            if (text == tree->text.end() || up == tree->parents.end() || own_default(self, text->second, set.column)) {
                continue;
            }
            // Example: live child c sets column x to 5 but its desired file is silent, and its
            // first parent p's desired file sets default 1: c gets "set default 1", and c's
            // descendants are walked as if set from above.
            reset[{self, set.column}] = desired_default(*tree, up->second.front(), set.column);
            from_above.push_back({self, set.column});
        }
    }
    if (from_above.empty()) return {};
    if (!tree) tree.emplace(desired);

    // Breadth-first over partitions and inheriting children; `seen` keeps a child reached through
    // two parents from being visited twice.
    for (const auto& [top, column] : from_above) {
        std::vector<Relation> below{top};
        std::set<Relation> seen{top};
        for (std::size_t i = 0; i < below.size(); ++i) {
            auto children = tree->children.find(below[i]);
            if (children == tree->children.end()) continue;
            for (const Relation& child : children->second) {
                if (!seen.insert(child).second) continue;
                below.push_back(child);
                // Only children with a default of their own need a statement; the rest take the
                // value carried down from above.
                if (auto own = own_default(child, tree->text.at(child), column)) reset[{child, column}] = std::move(*own);
            }
        }
    }
    std::vector<std::pair<std::size_t, PlanStatement>> settled;
    // The map key gives one statement per table and column, the last value assigned winning.
    for (const auto& [at, expression] : reset) {
        const auto& [table, column] = at;
        settled.push_back(
            {tree->depth(table),
             PlanStatement{ObjectKey{table.first, ObjectKind::Table, table.second},
                           fmt::format("alter table\t\t{}\n\talter column\t{} {};",
                                       qualified_name(table.first, table.second), quote_ident(column),
                                       expression ? "set default " + *expression : std::string("drop default"))}});
    }
    // Shallower tables first: the generated statements have no ONLY and carry down, so a child's
    // own default must run after its parent's.
    std::stable_sort(settled.begin(), settled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PlanStatement> out;
    for (auto& [_, statement] : settled) out.push_back(std::move(statement));
    return out;
}

}  // namespace kelm
