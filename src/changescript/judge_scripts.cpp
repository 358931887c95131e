#include "changescript/judge_scripts.hpp"

#include "changescript/judge_walk.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "changescript/executor_macros.hpp"
#include "changescript/render.hpp"
#include "compare/comparison.hpp"
#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "deploy/run_plan.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/ordering.hpp"
#include "sql/sql.hpp"

namespace kelm {

using namespace judging;

namespace {

using TableNames = std::set<std::pair<std::string, std::string>>;

TableNames live_relations(DatabaseClient& client) {
    TableNames out;
    const ResultRows rows = query_result(client, R"(
select	n.nspname, c.relname
from	pg_catalog.pg_class as c
join	pg_catalog.pg_namespace as n on n.oid = c.relnamespace
where	c.relkind in ('r', 'p', 'f', 'v', 'm'))",
                                         {});
    for (int i = 0; i < rows.size(); ++i) out.emplace(rows.text(i, 0), rows.text(i, 1));
    return out;
}

// An object that keeps a line from running: it uses the column, table or
// type the line drops, retypes or replaces, and would not go with it. With
// the relation it belongs to when it has one (an earlier line may drop
// that), whether it keeps a column from being retyped as well as dropped
// (the server rebuilds indexes, constraints and statistics under a new
// type, but not the others), and its name when it is a constraint (an
// earlier constraint_drop may drop that).
struct User {
    std::string description;
    std::optional<std::pair<std::string, std::string>> relation;
    bool stops_retype = false;
    std::optional<std::string> constraint;  // its name, when it is a constraint
};

// The relation each dependent object belongs to (a constraint's, trigger's,
// rule's, policy's or default's table), for the queries below, which name
// the dependency `d`.
constexpr std::string_view kDependentRelation = R"(
left join	pg_catalog.pg_class as rc on rc.oid = coalesce(
		(select k.conrelid from pg_catalog.pg_constraint as k
		 where d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass and k.oid = d.objid),
		(select t.tgrelid from pg_catalog.pg_trigger as t
		 where d.classid = 'pg_catalog.pg_trigger'::pg_catalog.regclass and t.oid = d.objid),
		(select w.ev_class from pg_catalog.pg_rewrite as w
		 where d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass and w.oid = d.objid),
		(select y.polrelid from pg_catalog.pg_policy as y
		 where d.classid = 'pg_catalog.pg_policy'::pg_catalog.regclass and y.oid = d.objid),
		(select f.adrelid from pg_catalog.pg_attrdef as f
		 where d.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass and f.oid = d.objid),
		(select c.oid from pg_catalog.pg_class as c
		 where d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass and c.oid = d.objid))
left join	pg_catalog.pg_namespace as rn on rn.oid = rc.relnamespace
left join	pg_catalog.pg_constraint as dk
	on d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass and dk.oid = d.objid)";

std::vector<User> users_of(const ResultRows& rows) {
    std::vector<User> out;
    for (int i = 0; i < rows.size(); ++i) {
        std::string description(rows.text(i, 0));
        // A view's query is its rule: name the view, once.
        if (description.starts_with("rule _RETURN on ")) description.erase(0, std::string_view("rule _RETURN on ").size());
        if (std::any_of(out.begin(), out.end(), [&](const User& u) { return u.description == description; })) {
            continue;
        }
        User user{std::move(description), std::nullopt, rows.text(i, 3) == "t", std::nullopt};
        if (!rows.null(i, 1)) user.relation.emplace(std::string(rows.text(i, 1)), std::string(rows.text(i, 2)));
        if (!rows.null(i, 4)) user.constraint.emplace(rows.text(i, 4));
        out.push_back(std::move(user));
    }
    return out;
}

// What keeps a column from being dropped without CASCADE, which the macro
// does not use: objects with a normal dependency on it that do not go with
// it (a view, a function body, a trigger's column list, a policy, another
// table's foreign key, a generated column, the table's partition key).
std::vector<User> column_users(DatabaseClient& client, const std::string& table, const std::string& column) {
    return users_of(query_result(client, fmt::format(R"(
select	pg_catalog.pg_describe_object(d.classid, d.objid, d.objsubid) as description,
	rn.nspname as relation_schema, rc.relname as relation_name,
	d.classid not in ('pg_catalog.pg_constraint'::pg_catalog.regclass,
		'pg_catalog.pg_class'::pg_catalog.regclass,
		'pg_catalog.pg_statistic_ext'::pg_catalog.regclass) as stops_retype,
	dk.conname
from	pg_catalog.pg_depend as d
join	pg_catalog.pg_attribute as a on a.attrelid = d.refobjid and a.attnum = d.refobjsubid{}
where	d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
	and	d.refobjid = $1::pg_catalog.regclass
	and	a.attname = $2
	and	d.deptype = 'n'
	and	not exists (
		select	1 from pg_catalog.pg_depend as e
		where	e.classid = d.classid and e.objid = d.objid
			and	e.refclassid = d.refclassid and e.refobjid = d.refobjid and e.refobjsubid = d.refobjsubid
			and	e.deptype in ('a', 'i'))
union all
select	'the partition key of ' || pg_catalog.pg_describe_object(
		'pg_catalog.pg_class'::pg_catalog.regclass, p.partrelid, 0), null, null, true, null
from	pg_catalog.pg_partitioned_table as p
join	pg_catalog.pg_attribute as a on a.attrelid = p.partrelid
where	p.partrelid = $1::pg_catalog.regclass
	and	a.attname = $2
	and	a.attnum = any (p.partattrs::pg_catalog.int2[])
order by	1)",
                                                     kDependentRelation),
                                         {table, column}));
}

// What keeps a table from being dropped without CASCADE, which the macro
// does not use: what depends on the table or its row type and does not go
// with it (another table's foreign key, a view, a SQL-standard body, a
// column or routine of its row type).
std::vector<User> table_users(DatabaseClient& client, const std::string& table) {
    return users_of(query_result(client, fmt::format(R"(
select	pg_catalog.pg_describe_object(d.classid, d.objid, d.objsubid) as description,
	rn.nspname as relation_schema, rc.relname as relation_name, true, dk.conname
from	pg_catalog.pg_depend as d{}
where	((d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass and d.refobjid = $1::pg_catalog.regclass)
		or (d.refclassid = 'pg_catalog.pg_type'::pg_catalog.regclass
			and d.refobjid = (select c.reltype from pg_catalog.pg_class as c where c.oid = $1::pg_catalog.regclass)))
	and	d.deptype = 'n'
	and	rc.oid is distinct from $1::pg_catalog.regclass
	and	not exists (
		select	1 from pg_catalog.pg_depend as e
		where	e.classid = d.classid and e.objid = d.objid
			and	e.refclassid = d.refclassid and e.refobjid = d.refobjid
			and	e.deptype in ('a', 'i'))
order by	1)",
                                                     kDependentRelation),
                                         {table}));
}

// Each command's table exists when it runs: the database has it, or a
// command before it makes it. A table only the plan makes does not exist yet
// (the plan runs after the scripts), and a misspelt one never will; either is
// refused here rather than after the commands before it have committed, and
// so is a column_drop, column_retype or table_drop that what uses the column
// or table would stop, and an enum_remove_values that what uses the enum
// would. What SQL of a
// script's own does to the catalog cannot be told, so the commands after such
// a line are not judged this way.
void refuse_lines_that_cannot_run(const std::vector<Pending>& work,
                                  const std::unordered_map<std::string, ScriptProgress>& progress,
                                  DatabaseClient& client) {
    if (work.empty()) return;
    const TableNames live = live_relations(client);
    TableNames tables = live;
    TableNames touched;  // made, renamed or dropped by an earlier line
    TableNames dropped;
    std::set<std::tuple<std::string, std::string, std::string>> dropped_constraints;  // schema, table, name
    for_each_line_to_run(work, progress, [&](const Pending& p, std::size_t line, const MacroCommand& command) {
        // The relations the first statement of a script's own names are
        // there when it runs; what it does to the catalog cannot be told.
        if (const auto* sql = std::get_if<macro::ExecuteSql>(&command)) {
            for (const auto& [schema, name] : written_sql(sql->sql).relations) {
                const auto found = schema.empty() ? schema_found(client, name) : std::optional(schema);
                // A relation of a kind the lines do not make or drop (a
                // sequence, say) is there as the database has it.
                const bool there =
                    found ? tables.contains({*found, name}) ||
                                (!touched.contains({*found, name}) &&
                                 !query_rows(client, "select 1 where pg_catalog.to_regclass($1) is not null", 1,
                                             {qualified_name(*found, name)})
                                      .empty())
                          : std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.second == name; });
                if (there) continue;
                throw Error(fmt::format(
                    "in change script '{}': line {}: relation {} does not exist when this line runs: neither the "
                    "database nor a command before it has it (a table the repository adds is created by the plan, "
                    "after the change scripts; table_create makes it first)",
                    p.script->name, line, schema.empty() ? quote_ident(name) : qualified_name(schema, name)));
            }
            return false;
        }
        if (runs_opaque_sql(command)) return false;
        if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
            tables.emplace(create->table.schema, create->table.name);
            touched.emplace(create->table.schema, create->table.name);
            return true;
        }
        if (const auto* remove = std::get_if<macro::EnumRemoveValues>(&command)) {
            std::vector<std::string> users;
            for (auto& user : users_of(query_result(client, enum_swap_blockers_query(),
                                                    {remove->enum_type.schema, remove->enum_type.name}))) {
                if (!user.relation || !dropped.contains(*user.relation)) {
                    users.push_back(std::move(user.description));
                }
            }
            if (!users.empty()) {
                throw Error(fmt::format(
                    "in change script '{}': line {}: enum_remove_values cannot replace type {} while {} use{} it "
                    "(it carries over the type's table columns, views, defaults, checks and indexes only)",
                    p.script->name, line, qualified_name(remove->enum_type.schema, remove->enum_type.name),
                    join(users, ", "), users.size() == 1 ? "s" : ""));
            }
            return true;
        }
        const SchemaQualifiedName* table = table_acted_on(command);
        if (!table) return true;
        if (!tables.contains({table->schema, table->name})) {
            throw Error(fmt::format(
                "in change script '{}': line {}: table {} does not exist when this line runs: neither the "
                "database nor a command before it has it (a table the repository adds is created by the "
                "plan, after the change scripts; table_create makes it first)",
                p.script->name, line, qualified_name(table->schema, table->name)));
        }
        // What still uses a column or table this line drops or retypes,
        // unless an earlier line dropped it.
        const bool as_live = live.contains({table->schema, table->name}) &&
                             !touched.contains({table->schema, table->name});
        auto refuse_if_used = [&](std::vector<User> found, const std::string& what, const char* done) {
            std::vector<std::string> users;
            for (auto& user : found) {
                const bool gone = user.relation && (dropped.contains(*user.relation) ||
                                                    (user.constraint && dropped_constraints.contains(std::tuple(
                                                                            user.relation->first,
                                                                            user.relation->second,
                                                                            *user.constraint))));
                if (!gone) users.push_back(std::move(user.description));
            }
            if (users.empty()) return;
            throw Error(fmt::format("in change script '{}': line {}: {} cannot be {} while {} use{} it (the plan, "
                                    "which would change {}, runs after the change scripts)",
                                    p.script->name, line, what, done, join(users, ", "),
                                    users.size() == 1 ? "s" : "", users.size() == 1 ? "it" : "them"));
        };
        const std::string qualified = qualified_name(table->schema, table->name);
        const auto* drop_column = std::get_if<macro::ColumnDrop>(&command);
        const auto* retype = std::get_if<macro::ColumnRetype>(&command);
        if ((drop_column || retype) && as_live) {
            const std::string& column = drop_column ? drop_column->column : retype->column;
            std::vector<User> users = column_users(client, qualified, column);
            if (retype) std::erase_if(users, [](const User& u) { return !u.stops_retype; });
            refuse_if_used(std::move(users), fmt::format("column {} of table {}", quote_ident(column), qualified),
                           drop_column ? "dropped" : "retyped");
        }
        if (std::holds_alternative<macro::TableDrop>(command) && as_live) {
            refuse_if_used(table_users(client, qualified), fmt::format("table {}", qualified), "dropped");
        }
        if (const auto* drop = std::get_if<macro::ConstraintDrop>(&command)) {
            dropped_constraints.emplace(table->schema, table->name, drop->constraint);
        }
        if (std::holds_alternative<macro::TableDrop>(command)) {
            tables.erase({table->schema, table->name});
            touched.emplace(table->schema, table->name);
            dropped.emplace(table->schema, table->name);
        }
        if (const auto* rename = std::get_if<macro::TableRename>(&command)) {
            tables.erase({table->schema, table->name});
            tables.emplace(table->schema, rename->new_name);
            touched.emplace(table->schema, table->name);
            touched.emplace(table->schema, rename->new_name);
        }
        return true;
    });
}

// The sequences a column (or, with no column, any column of the table) owns,
// which the server drops with it.
std::vector<std::pair<std::string, std::string>> owned_sequences(DatabaseClient& client, const std::string& table,
                                                                 const std::string& column) {
    std::vector<std::pair<std::string, std::string>> out;
    const ResultRows rows = query_result(client, R"(
select	n.nspname, s.relname
from	pg_catalog.pg_depend as d
join	pg_catalog.pg_class as s on s.oid = d.objid and s.relkind = 'S'
join	pg_catalog.pg_namespace as n on n.oid = s.relnamespace
where	d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
	and	d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
	and	d.refobjid = pg_catalog.to_regclass($1)
	and	d.deptype = 'a'
	and	($2 = '' or d.refobjsubid = (select a.attnum from pg_catalog.pg_attribute as a
		 where a.attrelid = pg_catalog.to_regclass($1) and a.attname = $2)))",
                                         {table, column});
    for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.text(i, 0), rows.text(i, 1));
    return out;
}

// A table or column a line drops that the repository still declares is
// made again by the plan after the scripts, empty: the rows go and the run
// ends verified. Unless a later line makes it again (an empty one meant),
// such a drop is refused before any line runs; so is one that takes along a
// sequence the repository still declares.
void refuse_drops_the_plan_would_undo(const std::vector<Pending>& work,
                                      const std::unordered_map<std::string, ScriptProgress>& progress,
                                      const RepositoryIndex& index, DatabaseClient& client) {
    struct Dropped {
        const std::string* script;
        std::size_t line;
        std::string column;  // empty for the table itself
    };
    using Table = std::pair<std::string, std::string>;
    std::map<Table, std::vector<Dropped>> dropped;
    for_each_line_to_run(work, progress, [&](const Pending& p, std::size_t line, const MacroCommand& command) {
        if (const auto* drop = std::get_if<macro::TableDrop>(&command)) {
            dropped[{drop->table.schema, drop->table.name}] = {{&p.script->name, line, ""}};
        } else if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
            dropped.erase({create->table.schema, create->table.name});
        } else if (const auto* rename = std::get_if<macro::TableRename>(&command)) {
            dropped.erase({rename->table.schema, rename->new_name});
        } else if (const auto* drop_column = std::get_if<macro::ColumnDrop>(&command)) {
            dropped[{drop_column->table.schema, drop_column->table.name}].push_back(
                {&p.script->name, line, drop_column->column});
        } else if (const auto* add = std::get_if<macro::ColumnAdd>(&command)) {
            std::erase_if(dropped[{add->table.schema, add->table.name}],
                          [&](const Dropped& d) { return d.column == add->column; });
        } else if (const auto* rename_column = std::get_if<macro::ColumnRename>(&command)) {
            std::erase_if(dropped[{rename_column->table.schema, rename_column->table.name}],
                          [&](const Dropped& d) { return d.column == rename_column->new_name; });
        }
        return true;
    });
    std::optional<std::pair<const Dropped*, std::string>> first;  // the earliest, with its refusal
    for (const auto& [table, drops] : dropped) {
        const std::string qualified = qualified_name(table.first, table.second);
        // A sequence the dropped column owns goes with it; one the
        // repository still declares the plan makes again, starting over.
        for (const Dropped& d : drops) {
            for (const auto& [schema, sequence] : owned_sequences(client, qualified, d.column)) {
                if (!index.entries.contains({schema, ObjectKind::Sequence, sequence})) continue;
                if (first && std::tie(*first->first->script, first->first->line) <= std::tie(*d.script, d.line)) {
                    continue;
                }
                first.emplace(&d, fmt::format(
                                      "{} {} drops sequence {} with {}, which owns it, but the repository still "
                                      "declares the sequence: the plan after the change scripts would create it "
                                      "again, its value starting over. Remove its file too, or first apply a "
                                      "release whose sequence file no longer ties it to the column",
                                      d.column.empty() ? "table_drop of" : "column_drop of",
                                      d.column.empty() ? qualified
                                                       : fmt::format("column {} of table {}", quote_ident(d.column),
                                                                     qualified),
                                      qualified_name(schema, sequence), d.column.empty() ? "the table" : "the column"));
            }
        }
        const auto file = index.entries.find(RepositoryIndexKey{table.first, ObjectKind::Table, table.second});
        if (file == index.entries.end()) continue;
        const std::vector<ColumnDefinitionText> columns = column_definition_texts(file->second);
        for (const Dropped& d : drops) {
            const bool declared = d.column.empty() || std::any_of(columns.begin(), columns.end(), [&](const auto& c) {
                                      return c.name == d.column;
                                  });
            if (!declared) continue;
            if (first && std::tie(*first->first->script, first->first->line) <= std::tie(*d.script, d.line)) continue;
            first.emplace(&d, d.column.empty()
                                  ? fmt::format("table {} is dropped here, but the repository still declares it: the "
                                                "plan after the change scripts would create it again, empty. Remove "
                                                "its file, or create it again on a later line (table_create) if an "
                                                "empty table is meant",
                                                qualified)
                                  : fmt::format("column {} of table {} is dropped here, but the repository still "
                                                "declares it: the plan after the change scripts would add it again, "
                                                "empty. Remove it from the table's file, or add it again on a later "
                                                "line (column_add) if an empty column is meant",
                                                quote_ident(d.column), qualified));
        }
    }
    if (first) {
        throw Error(fmt::format("in change script '{}': line {}: {}", *first->first->script, first->first->line,
                                first->second));
    }
}

// table_create, column_add and column_retype make what the repository
// declares now, not what it declared when their script was written: a later
// line of another release that adds the column again, or retypes it from
// what it was then, would fail or convert values already of the final type. Such a pair, met
// when several releases' scripts run at once, is refused before any line
// runs; applied release by release, each runs as written.
void refuse_lines_behind_the_final_form(const std::vector<Pending>& work,
                                        const std::unordered_map<std::string, ScriptProgress>& progress) {
    struct Made {
        std::string script;
        std::size_t line;
        const char* how;  // what that line did, as the repository declares it now
        bool whole_table = false;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Made> columns;  // by column_add or column_retype
    std::map<std::pair<std::string, std::string>, Made> tables;                  // made by a table_create
    for_each_line_to_run(work, progress, [&](const Pending& p, std::size_t line, const MacroCommand& command) {
        auto made_by = [&](const SchemaQualifiedName& table, const std::string& column) -> const Made* {
            if (const auto t = tables.find({table.schema, table.name}); t != tables.end()) return &t->second;
            const auto c = columns.find({table.schema, table.name, column});
            return c == columns.end() ? nullptr : &c->second;
        };
        auto refuse = [&](const Made& made, const std::string& what) {
            throw Error(fmt::format(
                "in change script '{}': line {}: {}, but line {} of change script '{}' {} as the repository "
                "declares it now, not as it was when this line was written; apply the scripts' releases one "
                "at a time",
                p.script->name, line, what, made.line, made.script, made.how));
        };
        if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
            tables[{create->table.schema, create->table.name}] = {p.script->name, line, "creates the table", true};
        } else if (const auto* drop = std::get_if<macro::TableDrop>(&command)) {
            tables.erase({drop->table.schema, drop->table.name});
        } else if (const auto* add = std::get_if<macro::ColumnAdd>(&command)) {
            if (const Made* made = made_by(add->table, add->column); made && made->whole_table) {
                refuse(*made, fmt::format("column_add adds column {} to table {}", quote_ident(add->column),
                                          qualified_name(add->table.schema, add->table.name)));
            }
            columns[{add->table.schema, add->table.name, add->column}] = {p.script->name, line, "adds the column"};
        } else if (const auto* retype = std::get_if<macro::ColumnRetype>(&command)) {
            if (const Made* made = made_by(retype->table, retype->column)) {
                refuse(*made, fmt::format("column_retype converts column {} of table {}",
                                          quote_ident(retype->column),
                                          qualified_name(retype->table.schema, retype->table.name)));
            }
            // It converts to the type the file declares now: a later line
            // that converts from the type of its own release would not.
            columns[{retype->table.schema, retype->table.name, retype->column}] = {
                p.script->name, line, "converts the column to its type"};
        } else if (const auto* drop_column = std::get_if<macro::ColumnDrop>(&command)) {
            columns.erase({drop_column->table.schema, drop_column->table.name, drop_column->column});
        }
        return true;
    });
}

// A recorded script is known by its name only: its text under another name
// (renamed to sort elsewhere, an editor's backup copy beside it) would run
// it again, and two pending scripts of one text run it twice. Refused
// before any line runs; a script meant to run again is made to differ.
void refuse_scripts_run_before(const std::vector<Pending>& work,
                               const std::unordered_map<std::string, std::string>& applied,
                               const std::unordered_map<std::string, ScriptProgress>& progress) {
    std::map<std::string, std::string> applied_by_text;  // checksum -> the first name, by name
    for (const auto& [name, checksum] : applied) {
        auto [it, fresh] = applied_by_text.emplace(checksum, name);
        if (!fresh && name < it->second) it->second = name;
    }
    std::map<std::string, std::string> pending_by_text;
    for (const Pending& p : work) {
        // One that runs nothing, or resumes where it stopped, is its own.
        if (p.commands.empty() || progress.contains(p.script->name)) continue;
        const std::string& name = p.script->name;
        const auto note = "; if it is meant to run again, make its text differ (a blank line will do)";
        if (const auto it = applied_by_text.find(p.checksum); it != applied_by_text.end()) {
            throw Error(fmt::format("change script '{}' has the same text as the applied script '{}': a renamed or "
                                    "copied script would run again. Remove it{}",
                                    name, it->second, note));
        }
        if (const auto [it, fresh] = pending_by_text.emplace(p.checksum, name); !fresh) {
            throw Error(fmt::format("change scripts '{}' and '{}' have the same text: it would run twice. Remove "
                                    "one{}",
                                    it->second, name, note));
        }
    }
}

}  // namespace

void judge_pending_scripts(const std::vector<Pending>& work,
                           const std::unordered_map<std::string, std::string>& applied,
                           const std::unordered_map<std::string, ScriptProgress>& progress,
                           const RepositoryIndex& index, DatabaseClient& client) {
    refuse_scripts_run_before(work, applied, progress);
    refuse_lines_behind_the_final_form(work, progress);
    refuse_lines_that_cannot_run(work, progress, client);
    refuse_lines_naming_what_is_not_there(work, progress, index, client);
    refuse_drops_the_plan_would_undo(work, progress, index, client);
}

}  // namespace kelm
