/*
 * Reads the storage, statistics, option, replica identity, cluster, logging, row security and
 * trigger firing settings a table's definition text makes, and writes the ALTER statements that
 * move the live text's settings to the desired ones. read_properties folds a text's CREATE TABLE
 * and ALTER TABLE commands into one TableProperties, later commands overwriting earlier, and
 * table_property_changes compares two of these. constraint_storage separates a constraint's WITH
 * (...) parameters and index tablespace from the rest of its text, and index_storage_changes turns
 * two such records into ALTER INDEX statements. Text the parser rejects reads as no settings at
 * all.
 */
#include "plan/table_properties.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// One column's settings as its text leaves them; an empty optional means the text does not set it,
// so the default holds.
struct ColumnProperties {
    std::optional<std::string> storage, compression;
    std::optional<int> statistics;
    std::map<std::string, std::string> options;
};

struct TableProperties {
    // Keyed by column name as the parser gives it.
    std::map<std::string, ColumnProperties> columns;
    std::string replica_identity = "d";  // d, n, f or i (with replica_index)
    // The index of a replica identity "using index", empty for every other kind.
    std::string replica_index;
    // The index the table is clustered on, absent when none.
    std::optional<std::string> cluster_index;
    std::map<std::string, std::string> options;  // storage parameters, by their name as written back
    bool unlogged = false;
    bool row_security = false;
    bool force_row_security = false;
    // A partition's own firing of a trigger it has from its parent, where it
    // differs from the parent's (the clone has no file of its own): D, R or
    // A, or O when set back to the default.
    std::map<std::string, char> trigger_firing;
};

// A storage parameter's name as `set (...)` takes it: `toast.` before the
// TOAST table's own.
std::string parameter_name(const PgQuery__DefElem& e) {
    // Name and namespace are lowercased and quoted here, so map keys are already in the form
    // written back, the TOAST ones as the two parts joined by ".".
    std::string name = quote_ident(fold_ascii_case(e.defname ? e.defname : ""));
    if (e.defnamespace && *e.defnamespace) name = quote_ident(fold_ascii_case(e.defnamespace)) + "." + name;
    return name;
}

// `set (...)` or `reset (...)` of storage parameters, or WITH (...).
void read_parameters(const PgQuery__Node* const* items, std::size_t n, bool set,
                     std::map<std::string, std::string>& out) {
    // With `set` an entry overwrites any earlier value; without it the name is erased, so "reset
    // (fillfactor)" after "with (fillfactor=70)" leaves no fillfactor. Items that are not DefElem
    // are ignored.
    for (std::size_t i = 0; i < n; ++i) {
        const PgQuery__Node* item = items[i];
        if (!item || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
        if (set) {
            out[parameter_name(*item->def_elem)] = option_value(item->def_elem->arg);
        } else {
            out.erase(parameter_name(*item->def_elem));
        }
    }
}

// An option's value as text, whichever way it was written: 100, '100', 0.5.
std::string string_of(const PgQuery__Node* n) {
    // Only a String node gives text, lowercased; any other node, or none, gives an empty string.
    return n && n->node_case == PG_QUERY__NODE__NODE_STRING ? fold_ascii_case(n->string->sval) : std::string();
}

void read_command(const PgQuery__AlterTableCmd& cmd, TableProperties& out) {
    // The command's name is the column for column commands, the trigger for trigger commands and
    // the index for CLUSTER ON.
    const std::string column = cmd.name ? cmd.name : "";
    switch (cmd.subtype) {
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetStorage: out.columns[column].storage = string_of(cmd.def); break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetCompression: {
            std::string method = string_of(cmd.def);
            // "default" means no method of the column's own, read the same as a column never given
            // one, as read_properties does for CREATE TABLE.
            if (method == "default") {
                out.columns[column].compression.reset();
            } else {
                out.columns[column].compression = method;
            }
            break;
        }
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetStatistics: {
            std::optional<int> target;
            if (cmd.def && cmd.def->node_case == PG_QUERY__NODE__NODE_INTEGER) target = cmd.def->integer->ival;
            // A target of -1 returns the column to the server's default, so it is stored as unset;
            // a target that is not an integer node also reads as unset.
            if (target && *target == -1) target.reset();
            out.columns[column].statistics = target;
            break;
        }
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ResetOptions: {
            // Column options: keys lowercased, values from option_value; a reset erases them, so a
            // later reset undoes an earlier set.
            if (!cmd.def || cmd.def->node_case != PG_QUERY__NODE__NODE_LIST) break;
            auto& options = out.columns[column].options;
            for (std::size_t i = 0; i < cmd.def->list->n_items; ++i) {
                const PgQuery__Node* item = cmd.def->list->items[i];
                if (!item || item->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
                std::string key = fold_ascii_case(item->def_elem->defname);
                if (cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_SetOptions) {
                    options[key] = option_value(item->def_elem->arg);
                } else {
                    options.erase(key);
                }
            }
            break;
        }
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ReplicaIdentity:
            if (cmd.def && cmd.def->node_case == PG_QUERY__NODE__NODE_REPLICA_IDENTITY_STMT) {
                const auto& r = *cmd.def->replica_identity_stmt;
                // The parser's one-letter identity; a missing one reads as the default, and the
                // index name is kept only as given.
                out.replica_identity = r.identity_type ? r.identity_type : "d";
                out.replica_index = r.name ? r.name : "";
            }
            break;
        // ENABLE TRIGGER records 'O' instead of erasing the entry, so a file that enables
        // explicitly still differs from one that says nothing.
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig: out.trigger_firing[column] = 'O'; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig: out.trigger_firing[column] = 'D'; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig: out.trigger_firing[column] = 'A'; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig: out.trigger_firing[column] = 'R'; break;
        // The last CLUSTER ON wins; SET WITHOUT CLUSTER clears it.
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ClusterOn: out.cluster_index = column; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DropCluster: out.cluster_index.reset(); break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetRelOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ResetRelOptions:
            if (cmd.def && cmd.def->node_case == PG_QUERY__NODE__NODE_LIST) {
                read_parameters(cmd.def->list->items, cmd.def->list->n_items,
                                cmd.subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_SetRelOptions, out.options);
            }
            break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetLogged: out.unlogged = false; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetUnLogged: out.unlogged = true; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableRowSecurity: out.row_security = true; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableRowSecurity: out.row_security = false; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ForceRowSecurity: out.force_row_security = true; break;
        case PG_QUERY__ALTER_TABLE_TYPE__AT_NoForceRowSecurity: out.force_row_security = false; break;
        default: break;
    }
}

// Everything a text sets, later statements winning over earlier ones.
TableProperties read_properties(std::string_view text) {
    TableProperties out;
    std::optional<ParseResult> parsed;
    try {
        parsed.emplace(parse_sql(text));
    } catch (const Error&) {
        return out;
    }
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        // Statements other than CREATE TABLE and ALTER TABLE are ignored; the rest are read in
        // text order, so a later one overrides an earlier.
        const PgQuery__Node* n = raw ? raw->stmt : nullptr;
        if (!n) continue;
        if (n->node_case == PG_QUERY__NODE__NODE_CREATE_STMT) {
            const auto& create = *n->create_stmt;
            // The CREATE's WITH (...) fills the same map, with the same key form, as ALTER ... SET
            // (...).
            read_parameters(create.options, create.n_options, true, out.options);
            // Each CREATE TABLE sets the flag anew from its persistence letter, "u" meaning
            // UNLOGGED.
            out.unlogged = create.relation && create.relation->relpersistence &&
                           std::string_view(create.relation->relpersistence) == "u";
            for (std::size_t i = 0; i < create.n_table_elts; ++i) {
                const PgQuery__Node* e = create.table_elts[i];
                if (!e || e->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) continue;
                const auto& column = *e->column_def;
                // Every column gets an entry even when it sets nothing; an empty entry compares
                // equal to an absent one below.
                auto& props = out.columns[column.colname];
                // Both fields are lowercased; compression "default" is taken as none.
                if (column.compression && *column.compression && fold_ascii_case(column.compression) != "default") {
                    props.compression = fold_ascii_case(column.compression);
                }
                if (column.storage && *column.storage) props.storage = fold_ascii_case(column.storage);
            }
        } else if (n->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) {
            const auto& alter = *n->alter_table_stmt;
            for (std::size_t i = 0; i < alter.n_cmds; ++i) {
                const PgQuery__Node* c = alter.cmds[i];
                if (c && c->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) read_command(*c->alter_table_cmd, out);
            }
        }
    }
    return out;
}

bool property_command(const PgQuery__Node* c) {
    // The same subtypes read_command records; any other command, such as adding a column, makes
    // the statement no property statement.
    if (!c || c->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) return false;
    switch (c->alter_table_cmd->subtype) {
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetStorage:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetCompression:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetStatistics:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ResetOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ReplicaIdentity:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ClusterOn:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DropCluster:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetRelOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ResetRelOptions:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetLogged:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_SetUnLogged:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableRowSecurity:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableRowSecurity:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_ForceRowSecurity:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_NoForceRowSecurity:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig:
        case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig:
            return true;
        default:
            return false;
    }
}

// Keys come out in map order, quoted, each with "=" and its quoted value when values are asked
// for, bare for a reset list.
std::string options_list(const std::map<std::string, std::string>& options, bool with_values) {
    std::string out;
    for (const auto& [key, value] : options) {
        if (!out.empty()) out += ", ";
        out += quote_ident(key);
        if (with_values) out += "=" + quote_literal(value);
    }
    return out;
}

}  // namespace

bool is_table_property_statement(const std::string& statement) {
    std::optional<ParseResult> parsed;
    try {
        parsed.emplace(parse_sql(statement));
    } catch (const Error&) {
        return false;
    }
    const PgQuery__Node* n = parsed->first_stmt();
    // True only for a text of exactly one ALTER TABLE whose commands, at least one, are all
    // property commands; "alter table t set logged, add column x int" is false, and so is text
    // that does not parse.
    if (parsed->tree().n_stmts != 1 || !n || n->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) return false;
    const auto& alter = *n->alter_table_stmt;
    if (alter.n_cmds == 0) return false;
    for (std::size_t i = 0; i < alter.n_cmds; ++i) {
        if (!property_command(alter.cmds[i])) return false;
    }
    return true;
}

TablePropertyChanges table_property_changes(const std::string& table, std::string_view desired,
                                            std::string_view current, const std::set<std::string>& dropped,
                                            std::string_view relation) {
    const TableProperties d = read_properties(desired);
    TableProperties c = read_properties(current);
    // Once its index is gone, a replica identity "using index" names none
    // (and acts as nothing), which no desired one equals.
    if (c.replica_identity == "i" && dropped.contains(c.replica_index)) c.replica_index.clear();
    // A dropped index leaves no live clustering, so a desired CLUSTER ON it is emitted again and
    // no SET WITHOUT CLUSTER is written for it.
    if (c.cluster_index && dropped.contains(*c.cluster_index)) c.cluster_index.reset();
    TablePropertyChanges out;
    // Each statement names the relation kind and the table, with the action on its own line.
    auto alter = [&](std::string_view action) {
        out.statements.push_back(fmt::format("alter {}\t\t{}\n\t{};", relation, table, action));
    };
    // Only on this table: its children and partitions keep the column
    // properties they declare themselves.
    auto alter_column = [&](std::string_view action) {
        // ONLY is written for tables alone; any other relation kind gets the plain form.
        if (relation != "table") return alter(action);
        out.statements.push_back(fmt::format("alter table only\t{}\n\t{};", table, action));
    };

    std::set<std::string> names;
    // Both sides' column names, so a column set only live is compared against no settings at all.
    for (const auto& [name, _] : d.columns) names.insert(name);
    for (const auto& [name, _] : c.columns) names.insert(name);
    const ColumnProperties none;
    for (const std::string& name : names) {
        auto di = d.columns.find(name);
        auto ci = c.columns.find(name);
        const ColumnProperties& dp = di == d.columns.end() ? none : di->second;
        const ColumnProperties& cp = ci == c.columns.end() ? none : ci->second;
        const std::string column = "alter column\t" + quote_ident(name);
        if (dp.storage != cp.storage) {
            // A storage the live text sets but the desired one does not is refused, not guessed;
            // the function returns at once, later columns and table settings unexamined.
            if (!dp.storage) {
                out.refusal = fmt::format(
                    "the storage of column {} would return to its type's default, which is not generated; set "
                    "it by hand or keep `set storage {}` in the file",
                    quote_ident(name), *cp.storage);
                return out;
            }
            alter_column(fmt::format("{} set storage {}", column, *dp.storage));
        }
        if (dp.compression != cp.compression) {
            // An absent desired method becomes "set compression default".
            alter_column(fmt::format("{} set compression {}", column, dp.compression.value_or("default")));
        }
        if (dp.statistics != cp.statistics) {
            // An absent target becomes -1, which returns the column to the default.
            alter_column(fmt::format("{} set statistics {}", column, dp.statistics.value_or(-1)));
        }
        std::map<std::string, std::string> set;
        std::map<std::string, std::string> reset;
        // A key set only or differently on the desired side goes to SET, one set only live to
        // RESET: desired {n_distinct: 100} against live {n_distinct: 50, n_distinct_inherited: 10}
        // gives "set (n_distinct='100')" and "reset (n_distinct_inherited)".
        for (const auto& [key, value] : dp.options) {
            auto live = cp.options.find(key);
            if (live == cp.options.end() || live->second != value) set[key] = value;
        }
        for (const auto& [key, value] : cp.options) {
            if (!dp.options.contains(key)) reset[key] = value;
        }
        if (!set.empty()) alter_column(fmt::format("{} set ({})", column, options_list(set, true)));
        if (!reset.empty()) alter_column(fmt::format("{} reset ({})", column, options_list(reset, false)));
    }

    // A change of index name alone also counts; the name is written only for "using index".
    if (d.replica_identity != c.replica_identity || d.replica_index != c.replica_index) {
        if (d.replica_identity == "i") {
            alter("replica identity using index " + quote_ident(d.replica_index));
        } else {
            alter(d.replica_identity == "f" ? "replica identity full"
                  : d.replica_identity == "n" ? "replica identity nothing"
                                              : "replica identity default");
        }
    }
    if (d.cluster_index != c.cluster_index) {
        alter(d.cluster_index ? "cluster on " + quote_ident(*d.cluster_index) : std::string("set without cluster"));
    }
    std::vector<std::string> set, reset;
    for (const auto& [name, value] : d.options) {
        auto live = c.options.find(name);
        // Parameter names were quoted by parameter_name when read, so only values are quoted here.
        if (live == c.options.end() || live->second != value) set.push_back(name + "=" + quote_literal(value));
    }
    for (const auto& [name, value] : c.options) {
        if (!d.options.contains(name)) reset.push_back(name);
    }
    if (!set.empty()) alter(fmt::format("set ({})", join(set, ", ")));
    if (!reset.empty()) alter(fmt::format("reset ({})", join(reset, ", ")));
    if (d.unlogged != c.unlogged) alter(d.unlogged ? "set unlogged" : "set logged");
    if (d.row_security != c.row_security) {
        alter(d.row_security ? "enable row level security" : "disable row level security");
    }
    if (d.force_row_security != c.force_row_security) {
        alter(d.force_row_security ? "force row level security" : "no force row level security");
    }
    // What each side's file says, not the firing it ends with: a clone the
    // file leaves to its parent fires as the parent's trigger does, which
    // the plan settles once it knows every table's (settle_trigger_firings).
    std::set<std::string> triggers;
    for (const auto& [name, _] : d.trigger_firing) triggers.insert(name);
    for (const auto& [name, _] : c.trigger_firing) triggers.insert(name);
    // Compares what each file states: a trigger a live file sets, say to 'D', that the desired
    // file leaves unmentioned becomes "enable trigger", an absent wanted firing being taken as
    // 'O'.
    for (const std::string& name : triggers) {
        auto firing = [&](const TableProperties& p) -> std::optional<char> {
            auto it = p.trigger_firing.find(name);
            return it == p.trigger_firing.end() ? std::nullopt : std::optional(it->second);
        };
        const std::optional<char> wanted = firing(d);
        if (wanted == firing(c)) continue;
        alter(fmt::format("{} trigger {}", trigger_firing_action(wanted.value_or('O')), quote_ident(name)));
    }
    return out;
}

const char* trigger_firing_action(char firing) {
    // 'D', 'A' and 'R' map to their clauses; 'O' and any other character give plain "enable".
    return firing == 'D' ? "disable" : firing == 'A' ? "enable always" : firing == 'R' ? "enable replica" : "enable";
}

ConstraintStorage constraint_storage(std::string_view definition) {
    // The core starts as the whole definition with blanks collapsed, and stays so whenever the
    // definition cannot be read.
    ConstraintStorage out{collapse_whitespace_between_tokens(definition), {}, std::nullopt};
    // The definition is parsed inside a throwaway CREATE TABLE as a named table constraint, to
    // reach its parameters and index tablespace.
    const std::string probe = fmt::format("create table t (constraint c {})", definition);
    const auto parsed = try_parse_sql(probe);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_CREATE_STMT || node->create_stmt->n_table_elts != 1) return out;
    const PgQuery__Node* element = node->create_stmt->table_elts[0];
    if (!element || element->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) return out;
    const PgQuery__Constraint& constraint = *element->constraint;
    for (std::size_t i = 0; i < constraint.n_options; ++i) {
        const PgQuery__Node* option = constraint.options[i];
        if (option && option->node_case == PG_QUERY__NODE__NODE_DEF_ELEM && option->def_elem->defname) {
            // Keys are the names as the parser gives them, values through option_value; a later
            // duplicate overwrites an earlier.
            out.options[option->def_elem->defname] = option_value(option->def_elem->arg);
        }
    }
    if (constraint.indexspace && *constraint.indexspace) out.tablespace = constraint.indexspace;
    // With nothing to strip, the core is the whole collapsed definition.
    if (out.options.empty() && !out.tablespace) return out;

    // The core: the text without the clauses, found by the scanner at the
    // definition's own depth.
    std::optional<ScanResult> scanned;
    try {
        // The definition itself is scanned, not the probe, so token offsets index definition
        // directly.
        scanned.emplace(scan_sql(definition));
    } catch (const Error&) {
        return out;
    }
    const auto tokens = scanned->tokens();
    std::string core;
    std::size_t from = 0;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const PgQuery__ScanToken& t = *tokens[i];
        // Depth is updated before the check, so every token inside parentheses, the opening one
        // included, is skipped; only clauses at the definition's top level are cut.
        if (t.token == PG_QUERY__TOKEN__ASCII_40) ++depth;
        if (t.token == PG_QUERY__TOKEN__ASCII_41) --depth;
        if (depth != 0) continue;
        std::size_t end = 0;
        // WITH followed by "(" is cut through its matching ")"; if none closes, end stays 0 and
        // nothing is cut.
        if (t.token == PG_QUERY__TOKEN__WITH && i + 1 < tokens.size() && tokens[i + 1]->token == PG_QUERY__TOKEN__ASCII_40) {
            int inner = 0;
            for (std::size_t k = i + 1; k < tokens.size(); ++k) {
                if (tokens[k]->token == PG_QUERY__TOKEN__ASCII_40) ++inner;
                if (tokens[k]->token == PG_QUERY__TOKEN__ASCII_41 && --inner == 0) {
                    end = static_cast<std::size_t>(tokens[k]->end);
                    i = k;
                    break;
                }
            }
        } else if (t.token == PG_QUERY__TOKEN__USING && i + 3 < tokens.size() &&
                   tokens[i + 1]->token == PG_QUERY__TOKEN__INDEX && tokens[i + 2]->token == PG_QUERY__TOKEN__TABLESPACE) {
            end = static_cast<std::size_t>(tokens[i + 3]->end);
            i += 3;
        }
        if (end == 0) continue;
        // Text between the previous cut and this clause is kept: "primary key (id) with
        // (fillfactor=70) using index tablespace fast" keeps "primary key (id)" and the blanks
        // around the cuts, which the collapse then evens out.
        core.append(definition.substr(from, t.start - from));
        from = end;
    }
    core.append(definition.substr(from));
    out.core = collapse_whitespace_between_tokens(core);
    return out;
}

std::vector<std::string> index_storage_changes(const std::string& index, const ConstraintStorage& desired,
                                               const ConstraintStorage& current) {
    std::vector<std::string> out;
    std::vector<std::string> set, reset;
    // Each new or differing parameter goes into one SET, each live-only one into one RESET, each
    // list a statement of its own.
    for (const auto& [key, value] : desired.options) {
        auto it = current.options.find(key);
        if (it == current.options.end() || it->second != value) {
            set.push_back(fmt::format("{}={}", quote_ident(key), quote_literal(value)));
        }
    }
    for (const auto& [key, value] : current.options) {
        if (!desired.options.contains(key)) reset.push_back(quote_ident(key));
    }
    if (!set.empty()) out.push_back(fmt::format("alter index\t\t{}\n\tset ({});", index, fmt::join(set, ", ")));
    if (!reset.empty()) out.push_back(fmt::format("alter index\t\t{}\n\treset ({});", index, fmt::join(reset, ", ")));
    // An absent tablespace on the desired side moves the index to pg_default.
    if (desired.tablespace != current.tablespace) {
        out.push_back(fmt::format("alter index\t\t{}\n\tset tablespace\t{};", index,
                                  quote_ident(desired.tablespace.value_or("pg_default"))));
    }
    return out;
}

}  // namespace kelm
