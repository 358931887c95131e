#include "verbs/scratch_selection.hpp"

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace {

bool plain_word(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_word_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool has_upper(std::string_view word) {
    for (const char c : word) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

// Calls `visit` with every word of `text` as written and, when it has upper
// case, as the server folds an unquoted name.
template <class Visit>
void for_each_folded_word(std::string_view text, Visit&& visit) {
    for_each_word(text, [&](std::string_view word) {
        visit(word);
        if (has_upper(word)) visit(std::string_view(fold_ascii_case(word)));
    });
}

// Names that are no single word ("order lines", "a.b") are looked for as
// plain substrings.
bool mentions_odd_name(std::string_view text, std::string_view name) {
    return text.find(name) != std::string_view::npos;
}

// Kinds that shape other objects without being named by them, or that are
// named by operator or type syntax rather than by a word: few, and built
// always.
bool always_needed(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Schema:
        case ObjectKind::Type:
        case ObjectKind::Domain:
        case ObjectKind::Collation:
        case ObjectKind::Cast:
        case ObjectKind::Operator:
        case ObjectKind::Aggregate:
        case ObjectKind::TextSearchDictionary:
        case ObjectKind::TextSearchConfiguration:
        case ObjectKind::DefaultPrivileges:
            return true;
        default:
            return false;
    }
}

// Kinds another object can be built on. Indexes, foreign keys, triggers,
// policies, rules and statistics are keyed by their own or their table's
// name; following them would pull in every table a chain of foreign keys
// reaches.
bool prerequisite_kind(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Role:
        case ObjectKind::RoleMemberships:
        case ObjectKind::Settings:
        case ObjectKind::Index:
        case ObjectKind::ForeignKey:
        case ObjectKind::Trigger:
        case ObjectKind::Policy:
        case ObjectKind::Rule:
        case ObjectKind::Statistics:
            return false;
        default:
            return true;
    }
}

bool adds_foreign_keys_only(const PgQuery__AlterTableStmt& alter) {
    if (alter.n_cmds == 0) return false;
    for (std::size_t i = 0; i < alter.n_cmds; ++i) {
        const PgQuery__Node* node = alter.cmds[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) return false;
        const PgQuery__AlterTableCmd& cmd = *node->alter_table_cmd;
        if (cmd.subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_AddConstraint || !cmd.def ||
            cmd.def->node_case != PG_QUERY__NODE__NODE_CONSTRAINT ||
            cmd.def->constraint->contype != PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN) {
            return false;
        }
    }
    return true;
}

// Whether every statement of `text` creates an index or adds a foreign key:
// such a file names other relations only as what it is built on, and shapes
// no other object's export (an index or a foreign key is an object of its
// own). Anything else, or text that does not parse, may.
bool builds_only_indexes_or_foreign_keys(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed || parsed->stmts().empty()) return false;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw ? raw->stmt : nullptr;
        if (!node) return false;
        if (node->node_case == PG_QUERY__NODE__NODE_INDEX_STMT) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT &&
            adds_foreign_keys_only(*node->alter_table_stmt)) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

ObjectSet scratch_selection(const ObjectSet& repository, const std::set<ObjectKey>& wanted) {
    std::vector<bool> chosen(repository.size(), false);
    std::vector<std::size_t> pending;
    auto choose = [&](std::size_t i) {
        if (chosen[i]) return;
        chosen[i] = true;
        pending.push_back(i);
    };

    // The wanted objects and the always-needed kinds.
    std::unordered_set<std::string_view> wanted_words;
    std::vector<std::string_view> wanted_odd;
    for (std::size_t i = 0; i < repository.size(); ++i) {
        const ObjectFile& object = repository[i];
        if (wanted.contains(object.key)) {
            choose(i);
            if (plain_word(object.key.name)) {
                wanted_words.insert(object.key.name);
            } else if (!object.key.name.empty()) {
                wanted_odd.push_back(object.key.name);
            }
        } else if (always_needed(object.key.kind)) {
            choose(i);
        }
    }

    // Every file that names a wanted object: its statements may shape that
    // object's export (an `owned by`, a comment, row security switched on).
    // Indexes and foreign keys on a wanted table do not (each is exported as
    // an object of its own), and taking them would take every table that
    // refers to it as well.
    for (std::size_t i = 0; i < repository.size(); ++i) {
        if (chosen[i]) continue;
        const std::string_view text = repository[i].text;
        bool named = false;
        for_each_folded_word(text, [&](std::string_view word) { named = named || wanted_words.contains(word); });
        for (const std::string_view name : wanted_odd) named = named || mentions_odd_name(text, name);
        if (named && !builds_only_indexes_or_foreign_keys(text)) choose(i);
    }

    // Then, transitively, what the chosen objects are built on.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
    std::vector<std::size_t> odd_names;
    for (std::size_t i = 0; i < repository.size(); ++i) {
        const ObjectKey& key = repository[i].key;
        if (!prerequisite_kind(key.kind)) continue;
        if (plain_word(key.name)) {
            by_name[key.name].push_back(i);
        } else if (!key.name.empty()) {
            odd_names.push_back(i);
        }
    }
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        const std::string_view text = repository[at].text;
        for_each_folded_word(text, [&](std::string_view word) {
            if (auto it = by_name.find(word); it != by_name.end()) {
                for (const std::size_t i : it->second) choose(i);
            }
        });
        for (const std::size_t i : odd_names) {
            if (!chosen[i] && mentions_odd_name(text, repository[i].key.name)) choose(i);
        }
    }

    ObjectSet selection;
    for (std::size_t i = 0; i < repository.size(); ++i) {
        if (chosen[i]) selection.push_back(repository[i]);
    }
    return selection;
}

namespace {

// Kinds whose change reaches other objects only through the names they are
// known by; any other (default privileges, operators, casts, settings,
// extensions of syntax) can change how any object builds.
bool reaches_by_name_only(ObjectKind kind) {
    if (kind == ObjectKind::Settings) return false;
    // Of the kinds every build takes, those that are named by a word.
    return !always_needed(kind) || kind == ObjectKind::Schema || kind == ObjectKind::Type ||
           kind == ObjectKind::Domain;
}

// The relations, as written (schema, if given, and name), that a file's
// statements change besides the one they are filed under: a partition
// attached or detached in its parent's file, the table a sequence is tied
// to in the sequence's. Nothing for text that does not parse.
std::vector<std::pair<std::string, std::string>> relations_acted_on(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    auto add = [&](std::vector<std::string> names) {
        if (names.empty()) return;
        out.emplace_back(names.size() >= 2 ? names[names.size() - 2] : std::string(), names.back());
    };
    auto owned_by = [&](std::span<PgQuery__Node* const> options) {
        for (const PgQuery__Node* node : options) {
            if (!node || node->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
            const PgQuery__DefElem& option = *node->def_elem;
            if (!option.defname || std::string_view(option.defname) != "owned_by" || !option.arg ||
                option.arg->node_case != PG_QUERY__NODE__NODE_LIST) {
                continue;
            }
            std::vector<std::string> names = string_node_texts({option.arg->list->items, option.arg->list->n_items});
            if (names.size() >= 2) {
                names.pop_back();  // the column
                add(std::move(names));
            }
        }
    };
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw ? raw->stmt : nullptr;
        if (!node) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_CREATE_SEQ_STMT) {
            owned_by({node->create_seq_stmt->options, node->create_seq_stmt->n_options});
        } else if (node->node_case == PG_QUERY__NODE__NODE_ALTER_SEQ_STMT) {
            owned_by({node->alter_seq_stmt->options, node->alter_seq_stmt->n_options});
        } else if (node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) {
            const PgQuery__AlterTableStmt& alter = *node->alter_table_stmt;
            for (std::size_t i = 0; i < alter.n_cmds; ++i) {
                const PgQuery__Node* c = alter.cmds[i];
                if (!c || c->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
                const PgQuery__AlterTableCmd& cmd = *c->alter_table_cmd;
                if (cmd.subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_AttachPartition &&
                    cmd.subtype != PG_QUERY__ALTER_TABLE_TYPE__AT_DetachPartition) {
                    continue;
                }
                if (!cmd.def || cmd.def->node_case != PG_QUERY__NODE__NODE_PARTITION_CMD || !cmd.def->partition_cmd->name) {
                    continue;
                }
                const PgQuery__RangeVar& rel = *cmd.def->partition_cmd->name;
                std::vector<std::string> names;
                if (rel.schemaname && *rel.schemaname) names.emplace_back(rel.schemaname);
                names.emplace_back(rel.relname ? rel.relname : "");
                add(std::move(names));
            }
        }
    }
    return out;
}

}  // namespace

std::optional<std::set<ObjectKey>> forms_affected(const ObjectSet& repository, const ObjectSet& live,
                                                  const std::set<ObjectKey>& changed,
                                                  const std::vector<ObjectKey>& removed) {
    for (const auto& key : changed) {
        if (!reaches_by_name_only(key.kind)) return std::nullopt;
    }
    for (const auto& key : removed) {
        if (!reaches_by_name_only(key.kind)) return std::nullopt;
    }
    std::set<ObjectKey> affected;
    if (changed.empty() && removed.empty()) return affected;

    // Which objects each name is written in, for the names objects are known by.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
    std::vector<std::string_view> odd;
    auto known = [&](std::string_view name) {
        if (plain_word(name)) {
            by_name.try_emplace(name);
        } else if (!name.empty()) {
            odd.push_back(name);
        }
    };
    for (const auto& object : repository) known(written_name(object.key));
    for (const auto& key : removed) known(written_name(key));
    // What an object's live form names counts as written in it too: a
    // statement that shaped it may since have left the file that held it
    // (a partition detached in its parent's file).
    std::map<ObjectKey, std::string_view> live_text;
    for (const auto& object : live) live_text.emplace(object.key, object.text);
    for (std::size_t i = 0; i < repository.size(); ++i) {
        std::unordered_set<std::string_view> seen;
        auto note = [&](std::string_view word) {
            auto it = by_name.find(word);
            if (it != by_name.end() && seen.insert(it->first).second) it->second.push_back(i);
        };
        for_each_folded_word(repository[i].text, note);
        if (auto it = live_text.find(repository[i].key); it != live_text.end()) for_each_folded_word(it->second, note);
    }

    std::vector<std::size_t> pending;
    std::set<std::pair<std::string_view, bool>> names_done;
    std::vector<bool> taken(repository.size(), false);
    // A schema's or a role's own form (owner, grants, attributes) shapes no
    // object that names it: those are not followed.
    auto take = [&](std::size_t i) {
        if (taken[i]) return;
        taken[i] = true;
        affected.insert(repository[i].key);
        const ObjectKind kind = repository[i].key.kind;
        if (kind != ObjectKind::Schema && kind != ObjectKind::Role && kind != ObjectKind::RoleMemberships) {
            pending.push_back(i);
        }
    };
    // A table that names another table takes its form from it only when it
    // takes its rows' shape (`inherits`, `like`, `partition of`, a typed
    // table's `of`); a foreign key or a column of its row type name it and
    // nothing more. A sequence it names may be tied to one of its columns,
    // which its form shows.
    auto takes_row_shape = [](std::string_view text) {
        bool found = false;
        for_each_folded_word(text, [&](std::string_view word) {
            found = found || word == "inherits" || word == "like" || word == "of";
        });
        return found;
    };
    // Whatever writes a name that changed, or went, is built on it.
    auto take_writers_of = [&](std::string_view name, bool table) {
        if (!names_done.emplace(name, table).second) return;
        auto consider = [&](std::size_t i) {
            if (table && repository[i].key.kind == ObjectKind::Table && !takes_row_shape(repository[i].text)) {
                auto it = live_text.find(repository[i].key);
                if (it == live_text.end() || !takes_row_shape(it->second)) return;
            }
            take(i);
        };
        if (auto it = by_name.find(name); it != by_name.end()) {
            for (const std::size_t i : it->second) consider(i);
        } else {
            for (std::size_t i = 0; i < repository.size(); ++i) {
                if (mentions_odd_name(repository[i].text, name)) consider(i);
            }
        }
    };
    auto is_table = [](ObjectKind kind) { return kind == ObjectKind::Table; };
    std::unordered_map<std::string_view, std::vector<std::size_t>> objects_named;
    for (std::size_t i = 0; i < repository.size(); ++i) {
        objects_named[written_name(repository[i].key)].push_back(i);
    }
    // A file's statements act only on its own object and on what is filed
    // with it (the statement-placement check refuses any other), so a file
    // that changed, or went, can have changed the form of the relation it
    // is filed under besides its own.
    auto take_namesakes = [&](const ObjectKey& key) {
        if (auto it = objects_named.find(written_name(key)); it != objects_named.end()) {
            for (const std::size_t j : it->second) {
                if (repository[j].key.schema == key.schema) take(j);
            }
        }
    };
    // A changed file's statements may change another relation (a partition
    // attached in its parent's file, a sequence tied to a column in the
    // sequence's), whose form then changed too. Once such a statement has
    // left the file, that relation's live form still names this one and is
    // taken below as built on it.
    auto take_acted_on = [&](std::string_view text) {
        for (const auto& [schema, name] : relations_acted_on(text)) {
            if (auto it = objects_named.find(name); it != objects_named.end()) {
                for (const std::size_t j : it->second) {
                    if (schema.empty() || repository[j].key.schema == schema) take(j);
                }
            }
        }
    };
    for (std::size_t i = 0; i < repository.size(); ++i) {
        if (!changed.contains(repository[i].key)) continue;
        take(i);
        take_namesakes(repository[i].key);
        take_acted_on(repository[i].text);
    }
    for (const auto& key : removed) {
        take_namesakes(key);
        if (key.kind != ObjectKind::Schema && key.kind != ObjectKind::Role) {
            take_writers_of(written_name(key), is_table(key.kind));
        }
    }
    // And, transitively, whatever is built on an affected object.
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        take_writers_of(written_name(repository[at].key), is_table(repository[at].key.kind));
    }
    return affected;
}

}  // namespace kelm
