/*
 * Reconciles the plan's trigger firing changes on partitioned tables with what the desired files
 * say. settle_trigger_firings parses the plan's firing statements and trigger statements to learn
 * which triggers are set on a table without ONLY, so that the change reaches the clones on its
 * partitions. It then walks the desired partition tree held by DesiredFirings downward to find
 * clones whose files set their own firing. Each collected trigger is re-emitted as one ALTER TABLE
 * statement with the firing the desired files resolve, parents before partitions. Parsing goes
 * through facts_of, which yields nothing for text that does not parse.
 */
#include "plan/trigger_firings.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "plan/table_properties.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using Relation = std::pair<std::string, std::string>;  // schema, name
using TriggerOn = std::pair<Relation, std::string>;     // table, trigger name

// An absent or empty schema name falls back to the given schema, and an absent relation name
// becomes an empty string.
Relation relation_of(const PgQuery__RangeVar& range, const std::string& schema) {
    return {range.schemaname && *range.schemaname ? range.schemaname : schema, range.relname ? range.relname : ""};
}

// Maps an ALTER TABLE subcommand to PostgreSQL's trigger firing code: O origin, D disabled, A
// always, R replica. Any other subcommand gives none, so facts_of ignores it.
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
    std::optional<Relation> parent;  // of a partition
    std::vector<TriggerOn> made;
    struct Firing {
        TriggerOn trigger;
        char firing;
        bool from_above;  // without ONLY: every clone below follows
    };
    std::vector<Firing> firings;
};

TriggerFacts facts_of(std::string_view text, const std::string& schema) {
    TriggerFacts out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_CREATE_STMT) {
            const PgQuery__CreateStmt& create = *node->create_stmt;
            // A parent is recorded only when there is a partition bound and exactly one inherited
            // range. Plain inheritance has no bound and is ignored.
            if (create.partbound && create.n_inh_relations == 1 &&
                create.inh_relations[0]->node_case == PG_QUERY__NODE__NODE_RANGE_VAR) {
                out.parent = relation_of(*create.inh_relations[0]->range_var, schema);
            }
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
                if (auto firing = firing_of(cmd->alter_table_cmd->subtype)) {
                    // inh is false when the statement names the table with ONLY, so from_above
                    // records whether the change reaches clones below.
                    out.firings.push_back({{table, cmd->alter_table_cmd->name}, *firing, alter.relation->inh});
                }
            }
        }
    }
    return out;
}

// A cheap filter applied before parsing. It matches only the all-lowercase and all-uppercase
// spellings.
bool mentions_triggers(std::string_view text) {
    return text.find("trigger") != std::string_view::npos || text.find("TRIGGER") != std::string_view::npos;
}

// The desired partition tree and what the files make each clone fire as.
struct DesiredFirings {
    std::map<Relation, Relation> parent;
    std::map<Relation, std::vector<Relation>> children;
    std::map<TriggerOn, char> own;  // set in a file (a clone's in its table's, a trigger's in its own)
    std::set<TriggerOn> made;

    // Only table and trigger files are parsed, and only those that look like partitions or mention
    // triggers. If several files set the same trigger, the later file in the set wins in own.
    explicit DesiredFirings(const ObjectSet& desired) {
        for (const ObjectFile& file : desired) {
            const bool table = file.key.kind == ObjectKind::Table;
            if (!table && file.key.kind != ObjectKind::Trigger) continue;
            const bool partition = table && (file.text.find("partition of") != std::string::npos ||
                                             file.text.find("PARTITION OF") != std::string::npos);
            if (!partition && !mentions_triggers(file.text)) continue;
            TriggerFacts facts = facts_of(file.text, file.key.schema);
            if (table && facts.parent) {
                const Relation self{file.key.schema, file.key.name};
                parent[self] = *facts.parent;
                children[*facts.parent].push_back(self);
            }
            for (auto& trigger : facts.made) made.insert(std::move(trigger));
            for (const auto& f : facts.firings) own[f.trigger] = f.firing;
        }
    }

    // What the clone (or trigger) fires as; none where the trigger does not stay.
    std::optional<char> firing(const TriggerOn& trigger) const {
        if (auto it = own.find(trigger); it != own.end()) return it->second;
        if (made.contains(trigger)) return 'O';
        auto up = parent.find(trigger.first);
        if (up == parent.end()) return std::nullopt;
        return firing({up->second, trigger.second});
    }

    // Counts ancestors, and the cap at parent.size() stops a cyclic tree. Example: c under b under
    // a gives 2.
    std::size_t depth(const Relation& table) const {
        std::size_t n = 0;
        for (auto it = parent.find(table); it != parent.end() && n < parent.size(); it = parent.find(it->second)) ++n;
        return n;
    }
};

}  // namespace

std::vector<PlanStatement> settle_trigger_firings(std::vector<PlanStatement> firings,
                                                  const std::vector<PlanItem>& items, const ObjectSet& desired) {
    // What the plan sets from above: the firings themselves, and the trigger
    // statements it runs before them.
    std::vector<TriggerOn> from_above;
    std::map<TriggerOn, ObjectKey> set_by;  // the table statements, by what they set
    std::vector<PlanStatement> out;
    for (PlanStatement& statement : firings) {
        const TriggerFacts facts = facts_of(statement.sql, statement.object.schema);
        // Statements that set firings are dropped here and rebuilt below from the desired files.
        // When two statements set the same trigger, emplace keeps the first one's object.
        if (facts.firings.empty()) out.push_back(std::move(statement));  // not read here: kept as it is
        for (const auto& f : facts.firings) {
            set_by.emplace(f.trigger, statement.object);
            from_above.push_back(f.trigger);
        }
    }
    for (const PlanItem& item : items) {
        if (item.kind != ObjectKind::Trigger || !mentions_triggers(item.statement.sql)) continue;
        TriggerFacts facts = facts_of(item.statement.sql, item.statement.object.schema);
        for (auto& trigger : facts.made) from_above.push_back(std::move(trigger));
        for (auto& f : facts.firings) {
            // Firing changes made with ONLY stay on their own table, so they add no clones.
            if (f.from_above) from_above.push_back(std::move(f.trigger));
        }
    }
    // Nothing reaches any clone, so the kept statements are the whole result.
    if (from_above.empty()) return out;

    const DesiredFirings wanted(desired);
    // Below each, the partitions whose files fire the trigger their own way.
    for (std::size_t i = 0; i < from_above.size(); ++i) {
        auto below = wanted.children.find(from_above[i].first);
        if (below == wanted.children.end()) continue;
        for (const Relation& child : below->second) {
            const TriggerOn clone{child, from_above[i].second};
            // A clone with its own firing needs its own statement, owned by its table. A clone the
            // plan already sets is already in from_above, so it is not pushed twice.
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
        if (!firing) continue;  // the trigger goes, and its clones with it
        settled.push_back({wanted.depth(trigger.first),
                           PlanStatement{object, fmt::format("alter table\t\t{}\n\t{} trigger {};",
                                                             qualified_name(trigger.first.first, trigger.first.second),
                                                             trigger_firing_action(*firing),
                                                             quote_ident(trigger.second))}});
    }
    // The stable sort by depth puts parents before partitions. The cascading statement on a parent
    // therefore runs first, and the partition's own firing is set after it. Within one depth, the
    // key order of set_by is kept.
    std::stable_sort(settled.begin(), settled.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, statement] : settled) out.push_back(std::move(statement));
    return out;
}

}  // namespace kelm
