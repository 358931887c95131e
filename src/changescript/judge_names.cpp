/*
 * Checks, before a change script runs, that each macro line names columns, constraints, indexes,
 * sequences and tables as they will stand when that line runs, and throws an Error naming the
 * script and line at the first one that does not. refuse_lines_naming_what_is_not_there walks the
 * lines in order and asks a Namespace for each table's catalog state, which is read from the
 * database on first use and then edited as each judged line would edit it. Tables that a line
 * makes, drops or renames are taken out of judging from then on. written_sql and schema_found let
 * the target columns of an execute_sql line's UPDATE or INSERT be checked too.
 * needed_from_the_plan flags types, sequences, relations or functions that the repository declares
 * but that only the later plan creates.
 */
#include "changescript/judge_walk.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "changescript/render.hpp"
#include "compare/comparison.hpp"
#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "deploy/run_plan.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "plan/ordering.hpp"
#include "sql/sql.hpp"

// What each line names, as the lines before it leave the database: judged
// against a model read from the catalog when first asked, then changed line
// by line.

namespace kelm::judging {

// Parses the SQL and gives a result only when it holds exactly one statement: every relation named
// anywhere in its tree, plus the target table and assigned columns of a top-level UPDATE or
// INSERT.
WrittenSql written_sql(std::string_view sql) {
    WrittenSql out;
    const auto trees = statement_trees(sql);
    // A parse failure or a count of statements other than one gives an empty WrittenSql with no
    // target, so the caller judges nothing.
    if (!trees || trees->size() != 1) return out;
    std::set<std::string> with_names;
    // A missing schemaname becomes the empty string, which stands for a name written without a
    // schema.
    auto relation = [](const nlohmann::json& range) {
        return std::pair{range.value("schemaname", std::string()), range.value("relname", std::string())};
    };
    // The walk is recursive so that relations inside subqueries, joins and CTE bodies are all
    // found; std::function lets the lambda call itself.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (node.is_array()) {
            for (const auto& item : node) walk(item);
            return;
        }
        if (!node.is_object()) return;
        // Any object with a string relname counts as a relation reference, wherever it sits in the
        // tree.
        if (node.contains("relname") && node["relname"].is_string()) out.relations.push_back(relation(node));
        if (node.contains("ctename") && node["ctename"].is_string()) with_names.insert(node["ctename"]);
        for (const auto& [_, value] : node.items()) walk(value);
    };
    const nlohmann::json& statement = trees->front();
    walk(statement);
    // An unqualified name that matches a WITH query's name refers to the CTE and not a table, so
    // it is dropped: in "with t as (...) select * from t" the pair ("", "t") goes, while
    // ("public", "t") would stay.
    std::erase_if(out.relations, [&](const auto& r) { return r.first.empty() && with_names.contains(r.second); });
    // Only a statement whose root is an UpdateStmt or InsertStmt gets a target; a DELETE or SELECT
    // leaves target empty.
    for (const char* kind : {"UpdateStmt", "InsertStmt"}) {
        if (!statement.contains(kind)) continue;
        const nlohmann::json& body = statement[kind];
        if (!body.contains("relation")) continue;
        out.target = relation(body["relation"]);
        // UPDATE lists its assigned columns in targetList, so "set a = 1" gives a ResTarget named
        // a; INSERT lists them in cols.
        for (const auto& item : body.value(kind == std::string_view("UpdateStmt") ? "targetList" : "cols",
                                           nlohmann::json::array())) {
            // An entry without a ResTarget name is skipped, not counted as a column.
            if (item.contains("ResTarget") && item["ResTarget"].contains("name")) {
                out.target_columns.push_back(item["ResTarget"]["name"]);
            }
        }
    }
    return out;
}

// Resolves an unqualified table name through the session's search path and returns the schema it
// lands in, or nothing when no such relation is visible.
std::optional<std::string> schema_found(DatabaseClient& client, const std::string& name) {
    // quote_ident keeps the name as one identifier, so to_regclass neither splits it at a dot nor
    // folds its capitals.
    const auto rows = query_rows(client, "select n.nspname::text from pg_catalog.pg_class as c join "
                                         "pg_catalog.pg_namespace as n on n.oid = c.relnamespace where c.oid = "
                                         "pg_catalog.to_regclass(pg_catalog.quote_ident($1))",
                                 1, {name});
    // to_regclass gives NULL for an unknown name, so the join finds no row; an empty result and a
    // NULL cell both mean not found.
    if (rows.empty() || !rows.front().front()) return std::nullopt;
    return *rows.front().front();
}

namespace {

// What the judged lines name besides tables, as it will be when each runs:
// read from the database when first asked, then changed as the lines before
// it change it. A table an earlier line made, renamed or dropped is not
// judged this way; nor is anything after SQL whose effect cannot be told.
class Namespace {
public:
    using Table = std::pair<std::string, std::string>;

    // The client is held by reference and must outlive the Namespace; queries on it run only when
    // an answer is first needed.
    explicit Namespace(DatabaseClient& client) : client_(client) {}

    // Nothing for a table not judged.
    std::set<std::string>* columns(const SchemaQualifiedName& table) {
        // A relation the database lacks also gives nullptr. Only live user columns count: attnum >
        // 0 leaves out system columns, and attisdropped leaves out dropped ones.
        return known(table, columns_, R"(
select	a.attname::text
from	pg_catalog.pg_attribute as a
where	a.attrelid = pg_catalog.to_regclass($1)
	and	a.attnum > 0
	and	not a.attisdropped)");
    }
    std::set<std::string>* constraints(const SchemaQualifiedName& table) {
        // Every constraint name on the table, read once and cached like the columns, so later
        // lines' additions and drops edit the cached set.
        return known(table, constraints_, R"(
select	k.conname::text
from	pg_catalog.pg_constraint as k
where	k.conrelid = pg_catalog.to_regclass($1))");
    }
    // Whether the column comes from a parent (partitions' columns all do).
    bool inherited(const SchemaQualifiedName& table, const std::string& column) {
        // An attinhcount above zero means at least one parent supplies the column; an unjudged
        // table is treated as not inherited, so no refusal follows.
        if (!judged(table)) return false;
        return !query_rows(client_, "select 1 from pg_catalog.pg_attribute where attrelid = "
                                    "pg_catalog.to_regclass($1) and attname = $2 and attinhcount > 0",
                           1, {qualified_name(table.schema, table.name), column})
                    .empty();
    }
    bool partitioned(const SchemaQualifiedName& table) {
        // relkind 'p' marks a partitioned table; a missing relation gives an empty kind and so
        // false.
        return judged(table) && relkind(qualified_name(table.schema, table.name)) == "p";
    }
    // Whether the index exists when the line runs; none when not judged.
    std::optional<bool> index(const SchemaQualifiedName& name) {
        // Cached by qualified name. Both a plain index ('i') and a partitioned index ('I') count
        // as existing; any other kind, or no relation, counts as absent.
        const std::string q = qualified_name(name.schema, name.name);
        auto it = indexes_.find(q);
        if (it == indexes_.end()) {
            const std::string kind = relkind(q);
            it = indexes_.emplace(q, kind == "i" || kind == "I").first;
        }
        return it->second;
    }
    // Records what an index_create or index_drop line leaves behind, overriding whatever the
    // database said.
    void set_index(const SchemaQualifiedName& name, bool exists) {
        indexes_[qualified_name(name.schema, name.name)] = exists;
    }
    // From then on columns, constraints, partitions, inherited and partitioned give no answer for
    // that table.
    void unjudge(const Table& table) { unjudged_.insert(table); }

    // The partitions, at every level, of a table the database holds.
    std::vector<Table> partitions(const SchemaQualifiedName& table) {
        std::vector<Table> out;
        if (!judged(table)) return out;
        // The recursion follows pg_inherits down every level, and the final filter keeps only real
        // partitions, so children by plain inheritance are left out.
        const ResultRows rows = query_result(client_, R"(
with recursive parts as (
	select	i.inhrelid from pg_catalog.pg_inherits as i
	where	i.inhparent = pg_catalog.to_regclass($1)
	union all
	select	i.inhrelid from pg_catalog.pg_inherits as i join parts as p on i.inhparent = p.inhrelid)
select	n.nspname, c.relname
from	parts
join	pg_catalog.pg_class as c on c.oid = parts.inhrelid
join	pg_catalog.pg_namespace as n on n.oid = c.relnamespace
where	c.relispartition)",
                                             {qualified_name(table.schema, table.name)});
        // Each row holds the partition's schema, then its name.
        for (int i = 0; i < rows.size(); ++i) out.emplace_back(rows.text(i, 0), rows.text(i, 1));
        return out;
    }

private:
    // Judging is decided per (schema, name). Nothing is ever removed from unjudged_, so a table
    // once unjudged stays so.
    bool judged(const SchemaQualifiedName& table) const { return !unjudged_.contains({table.schema, table.name}); }

    // Returns the one-letter pg_class kind, or an empty string when the name resolves to nothing
    // (or the cell is NULL), which callers read as no such relation.
    std::string relkind(const std::string& qualified) {
        const auto rows = query_rows(client_, "select relkind::text from pg_catalog.pg_class where oid = "
                                              "pg_catalog.to_regclass($1)", 1, {qualified});
        return rows.empty() ? std::string() : rows.front().front().value_or("");
    }

    // Shared by columns and constraints: fills the given cache from the one-column query the first
    // time a table is asked about. The returned pointer stays valid because std::map never moves
    // its nodes, so callers may edit the set in place.
    std::set<std::string>* known(const SchemaQualifiedName& table, std::map<Table, std::set<std::string>>& cache,
                                 const char* query) {
        if (!judged(table)) return nullptr;
        const Table key{table.schema, table.name};
        auto it = cache.find(key);
        if (it == cache.end()) {
            const std::string q = qualified_name(table.schema, table.name);
            // A missing table is not cached, so it is looked up again on each later call.
            if (relkind(q).empty()) return nullptr;  // the table check says why
            std::set<std::string> names;
            // A NULL name would be stored as the empty string.
            for (const auto& row : query_rows(client_, query, 1, {q})) names.insert(row.front().value_or(""));
            it = cache.emplace(key, std::move(names)).first;
        }
        return &it->second;
    }

    DatabaseClient& client_;
    // Tables whose state is no longer read from the database: ones a line made, dropped or
    // renamed, and the partitions of a dropped table.
    std::set<Table> unjudged_;
    // Per table, the column names as the lines judged so far leave them.
    std::map<Table, std::set<std::string>> columns_;
    std::map<Table, std::set<std::string>> constraints_;
    // Keyed by qualified_name text rather than by the (schema, name) pair the other caches use.
    std::map<std::string, bool> indexes_;
};

// The objects a table_create, column_add or column_retype line's SQL names
// that the repository declares and the database lacks: the plan makes them,
// after the scripts, so the line would fail. A table an earlier line makes
// is there.
std::optional<std::string> needed_from_the_plan(std::string_view sql, const RepositoryIndex& index,
                                                const std::set<Namespace::Table>& made, DatabaseClient& client) {
    // Each reference the SQL writes is checked on its own. The first one that the repository
    // declares and the database lacks is returned.
    for (const WrittenReference& ref : written_references(sql)) {
        // $1 the schema as written (empty when not), $2 the name.
        constexpr const char* kWritten = "case when $1 = '' then pg_catalog.quote_ident($2) "
                                         "else pg_catalog.quote_ident($1) || '.' || pg_catalog.quote_ident($2) end";
        // The repository kinds a written reference may mean: a type name can be a type or a
        // domain, and a relation name can be a table, view, materialized view or sequence.
        std::vector<ObjectKind> kinds;
        std::string exists;
        switch (ref.to) {
            case WrittenReference::To::Type:
                kinds = {ObjectKind::Type, ObjectKind::Domain};
                // to_regtype returns NULL rather than failing when the type is unknown, so the
                // query always yields one boolean.
                exists = fmt::format("select pg_catalog.to_regtype({}) is not null", kWritten);
                break;
            case WrittenReference::To::Sequence:
                kinds = {ObjectKind::Sequence};
                exists = fmt::format("select pg_catalog.to_regclass({}) is not null", kWritten);
                break;
            case WrittenReference::To::Relation:
                kinds = {ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView, ObjectKind::Sequence};
                exists = fmt::format("select pg_catalog.to_regclass({}) is not null", kWritten);
                break;
            case WrittenReference::To::Routine:
                kinds = {ObjectKind::Function};
                // Functions are matched by name only, whatever their arguments. An unqualified
                // name must be visible on the search path; a qualified one must be in that schema.
                exists = "select exists (select 1 from pg_catalog.pg_proc as p where p.proname = $2 and case when "
                         "$1 = '' then pg_catalog.pg_function_is_visible(p.oid) else p.pronamespace = "
                         "pg_catalog.to_regnamespace($1) end)";
                break;
            // Other kinds of reference are not checked here.
            default: continue;
        }
        std::optional<ObjectKey> declared;
        // The first repository entry with the same name and a matching kind wins. An unqualified
        // reference matches an entry in any schema.
        for (const auto& [key, text] : index.entries) {
            if (key.name != ref.name || (ref.schema && key.schema != *ref.schema)) continue;
            if (std::find(kinds.begin(), kinds.end(), key.kind) == kinds.end()) continue;
            declared = ObjectKey{std::string(key.schema), key.kind, std::string(key.name)};
            break;
        }
        // A name the repository does not declare is left for the server to judge when the line
        // runs.
        if (!declared) continue;
        // A table an earlier table_create line makes will be there even though the database lacks
        // it now.
        if (declared->kind == ObjectKind::Table && made.contains({declared->schema, declared->name})) continue;
        // An unqualified reference passes an empty $1, which kWritten and the routine query read
        // as "the name alone".
        const auto rows = query_rows(client, exists, 1, {ref.schema.value_or(""), ref.name});
        // The existence query returns one boolean cell, and "t" is its text for true; anything
        // else falls through to the refusal.
        if (!rows.empty() && rows.front().front() == "t") continue;
        return display_object_key(*declared);
    }
    return std::nullopt;
}

}  // namespace

// Throws at the first line it judges wrong, so none of the scripts' lines has run yet. Lines that
// pass update the modelled state that the lines after them are judged against.
void refuse_lines_naming_what_is_not_there(const std::vector<Pending>& work,
                                           const std::unordered_map<std::string, ScriptProgress>& progress,
                                           const RepositoryIndex& index, DatabaseClient& client) {
    // One model serves the whole walk, so state left by one script's lines carries into the next
    // script's.
    Namespace names(client);
    std::set<Namespace::Table> made;  // by a table_create line
    // When a partitioned table is dropped, each of its partitions maps to a message naming the
    // dropping line; a later line on that partition is refused with it.
    std::map<Namespace::Table, std::string> gone_with;  // a partition: how an earlier line dropped it
    // A (schema, table, column) here was made or changed by an earlier line, so the database's
    // current rows and inheritance no longer describe it.
    std::set<std::tuple<std::string, std::string, std::string>> touched_columns;  // made or changed by a line
    // Once true it stays true, since any later sequence line might use a sequence such a line
    // created.
    bool makes_relations = false;  // a line before may have made a sequence
    // The callback gets each line still to run, in order, and returns false for SQL lines and true
    // after a judged macro.
    for_each_line_to_run(work, progress, [&](const Pending& p, std::size_t line, const MacroCommand& command) {
        // Throwing stops the whole walk, so the error names only the first failing line.
        auto refuse = [&](const std::string& why) {
            throw Error(fmt::format("in change script '{}': line {}: {}", p.script->name, line, why));
        };
        // The columns the first statement of a script's own writes are there
        // when it runs (a backfill of a column the plan adds is the usual
        // miss); what it does to the catalog cannot be told.
        if (const auto* sql = std::get_if<macro::ExecuteSql>(&command)) {
            // Only a single UPDATE or INSERT with a target table is judged; anything else returns
            // at once.
            const WrittenSql written = written_sql(sql->sql);
            if (!written.target) return false;
            auto [schema, name] = *written.target;
            // An unqualified target takes the schema that the search path resolves it to. When it
            // resolves nowhere, nothing is judged.
            if (schema.empty()) schema = schema_found(client, name).value_or("");
            if (schema.empty()) return false;
            // nullptr for an unjudged or missing table, in which case every column passes.
            auto* columns = names.columns({schema, name});
            for (const auto& column : written.target_columns) {
                if (!columns || columns->contains(column)) continue;
                std::string why = fmt::format("column {} of table {} does not exist when this line runs",
                                              quote_ident(column), qualified_name(schema, name));
                // The hint is added only when the repository's file for that table declares the
                // missing column.
                const auto file = index.entries.find({schema, ObjectKind::Table, name});
                if (file != index.entries.end()) {
                    const auto declared = column_definition_texts(file->second);
                    if (std::any_of(declared.begin(), declared.end(), [&](const auto& c) { return c.name == column; })) {
                        why += ": the repository adds it, but the plan that makes it runs after the change "
                               "scripts; add it with column_add on a line before";
                    }
                }
                refuse(why);
            }
            return false;
        }
        // Other macros that run SQL of unknown effect are not judged.
        if (runs_opaque_sql(command)) return false;
        const SchemaQualifiedName* table = table_acted_on(command);
        const std::string qualified = table ? qualified_name(table->schema, table->name) : std::string();
        if (table) {
            // A partition dropped earlier along with its parent is refused with the reason
            // recorded for it.
            if (const auto it = gone_with.find({table->schema, table->name}); it != gone_with.end()) {
                refuse(fmt::format("table {} does not exist when this line runs: {}", qualified, it->second));
            }
        }
        auto column_of = [&](const std::string& column) {
            return fmt::format("column {} of table {}", quote_ident(column), qualified);
        };
        // These helpers pass silently when given nullptr, that is, when the table cannot be
        // judged.
        auto must_have_column = [&](std::set<std::string>* columns, const std::string& column) {
            if (columns && !columns->contains(column)) {
                refuse(column_of(column) + " does not exist when this line runs");
            }
        };
        auto must_lack_column = [&](std::set<std::string>* columns, const std::string& column) {
            if (columns && columns->contains(column)) refuse(column_of(column) + " already exists");
        };
        auto must_lack_constraint = [&](std::set<std::string>* constraints, const std::string& constraint) {
            if (constraints && constraints->contains(constraint)) {
                refuse(fmt::format("constraint {} of table {} already exists when this line runs",
                                   quote_ident(constraint), qualified));
            }
        };
        // The server changes an inherited column with its parent and
        // rejects a change of it on its own.
        auto must_be_its_own = [&](const SchemaQualifiedName& of, const std::string& column) {
            // A column a line before made or renamed is skipped, since the database's attinhcount
            // describes it as it was before that line.
            if (touched_columns.contains({of.schema, of.name, column}) || !names.inherited(of, column)) return;
            refuse(column_of(column) + " is inherited from its parent, which the server changes it with: the "
                                       "parent's line changes it here too; remove this line");
        };
        // Refuses when the rendered SQL needs an object that only the plan will create.
        auto plan_makes = [&](const char* macro, const std::string& sql) {
            if (const auto needed = needed_from_the_plan(sql, index, made, client)) {
                refuse(fmt::format("{} needs {}, which the database lacks: the repository adds it, but the plan "
                                   "that makes it runs after the change scripts; add it in a release before "
                                   "this script",
                                   macro, *needed));
            }
        };
        makes_relations = makes_relations || std::holds_alternative<macro::TableCreate>(command) ||
                          std::holds_alternative<macro::ColumnAdd>(command) ||
                          std::holds_alternative<macro::ColumnRetype>(command);
        if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
            made.emplace(create->table.schema, create->table.name);  // its own name is no need
            // The new table is unjudged after the check, because its columns and constraints are
            // not in the database to read.
            plan_makes("table_create", render_macro_sql(command, index));
            names.unjudge({create->table.schema, create->table.name});
        } else if (const auto* drop = std::get_if<macro::TableDrop>(&command)) {
            // Partitions are listed before the parent is unjudged, because partitions() returns
            // nothing for an unjudged table.
            for (auto& part : names.partitions(drop->table)) {
                names.unjudge(part);
                gone_with.emplace(std::move(part),
                                  fmt::format("line {} drops it with its partitioned table {}", line, qualified));
            }
            names.unjudge({drop->table.schema, drop->table.name});
        } else if (const auto* rename = std::get_if<macro::TableRename>(&command)) {
            names.unjudge({rename->table.schema, rename->table.name});
            // Both names are unjudged: the old one no longer exists, and the state of the new one
            // cannot be read from the database as it now stands.
            names.unjudge({rename->table.schema, rename->new_name});
        } else if (const auto* add = std::get_if<macro::ColumnAdd>(&command)) {
            auto* columns = names.columns(add->table);
            must_lack_column(columns, add->column);
            // Rendered once, for the plan check, the row check and the foreign keys.
            const std::string sql = render_macro_sql(command, index);
            plan_makes("column_add", sql);
            if (columns) {
                // rows_reject judges the column's SQL against the rows the table holds now; this
                // runs only when the table's columns are known.
                if (const auto reject = rows_reject(sql, client)) {
                    // Only an empty column over existing rows gets the :nullable advice; any other
                    // rejection is reported with its message alone.
                    refuse(reject->what + (reject->why == RowsReject::Why::EmptyColumnOverRows
                                               ? ": add it with :nullable, fill it (execute_sql), then "
                                                 "column_set_not_null"
                                               : ""));
                }
                // Added so that a later column_add of the same name is refused and a later use of
                // it passes.
                columns->insert(add->column);
            }
            // The column's file may declare its REFERENCES, which come with it.
            if (auto* constraints = names.constraints(add->table)) {
                // Foreign keys that the column's definition brings become known constraints, so a
                // later line that validates or drops them passes.
                for (auto& key : foreign_keys_added_with_columns(sql)) {
                    constraints->insert(std::move(key));
                }
            }
            // Marked as touched even when the table cannot be judged.
            touched_columns.emplace(add->table.schema, add->table.name, add->column);
        } else if (const auto* drop_column = std::get_if<macro::ColumnDrop>(&command)) {
            auto* columns = names.columns(drop_column->table);
            must_have_column(columns, drop_column->column);
            must_be_its_own(drop_column->table, drop_column->column);
            // The column is erased but not marked as touched.
            if (columns) columns->erase(drop_column->column);
        } else if (const auto* rename_column = std::get_if<macro::ColumnRename>(&command)) {
            auto* columns = names.columns(rename_column->table);
            must_have_column(columns, rename_column->old_name);
            must_be_its_own(rename_column->table, rename_column->old_name);
            // Checked after the old name exists, so renaming a column to its own name is refused
            // as already existing.
            must_lack_column(columns, rename_column->new_name);
            if (columns) {
                columns->erase(rename_column->old_name);
                columns->insert(rename_column->new_name);
            }
            // Marking the new name as touched makes a later column_set_not_null skip the row check
            // and a later drop or rename skip the inheritance check.
            touched_columns.emplace(rename_column->table.schema, rename_column->table.name,
                                    rename_column->new_name);
        } else if (const auto* not_null = std::get_if<macro::ColumnSetNotNull>(&command)) {
            auto* columns = names.columns(not_null->table);
            must_have_column(columns, not_null->column);
            // Rows as the database holds them now, unless a line before
            // made or changed the column.
            if (columns &&
                !touched_columns.contains({not_null->table.schema, not_null->table.name, not_null->column})) {
                // The check runs against today's rows; a column touched earlier is skipped because
                // its rows will differ by then.
                if (const auto reject = rows_reject(render_macro_sql(command, index), client)) {
                    refuse(reject->what + ": fill them (execute_sql) on a line before");
                }
            }
        } else if (const auto* retype = std::get_if<macro::ColumnRetype>(&command)) {
            must_have_column(names.columns(retype->table), retype->column);
            must_be_its_own(retype->table, retype->column);
            touched_columns.emplace(retype->table.schema, retype->table.name, retype->column);
            plan_makes("column_retype", render_macro_sql(command, index));
        } else if (const auto* drop_constraint = std::get_if<macro::ConstraintDrop>(&command)) {
            auto* constraints = names.constraints(drop_constraint->table);
            if (constraints && !constraints->contains(drop_constraint->constraint)) {
                refuse(fmt::format("constraint {} of table {} does not exist when this line runs",
                                   quote_ident(drop_constraint->constraint), qualified));
            }
            // Erased so that a later line dropping or validating the same constraint is refused.
            if (constraints) constraints->erase(drop_constraint->constraint);
        } else if (const auto* validate = std::get_if<macro::ConstraintValidate>(&command)) {
            auto* constraints = names.constraints(validate->table);
            if (constraints && !constraints->contains(validate->constraint)) {
                refuse(fmt::format("constraint {} of table {} does not exist when this line runs",
                                   quote_ident(validate->constraint), qualified));
            }
        } else if (const auto* not_valid = std::get_if<macro::ConstraintAddNotValid>(&command)) {
            must_lack_constraint(names.constraints(not_valid->table), not_valid->constraint);
            // On a partitioned table this macro is refused whatever the constraint is.
            if (names.partitioned(not_valid->table)) {
                refuse(fmt::format("the server cannot add a foreign key NOT VALID to the partitioned table {}: "
                                   "add it with constraint_add, or let the plan add it",
                                   qualified));
            }
            // Inserted only after both checks pass.
            if (auto* constraints = names.constraints(not_valid->table)) constraints->insert(not_valid->constraint);
        } else if (const auto* add_constraint = std::get_if<macro::ConstraintAdd>(&command)) {
            must_lack_constraint(names.constraints(add_constraint->table), add_constraint->constraint);
            if (auto* constraints = names.constraints(add_constraint->table)) {
                constraints->insert(add_constraint->constraint);
            }
        } else if (const auto* drop_index = std::get_if<macro::IndexDrop>(&command)) {
            // Comparing the optional with false holds only when it holds false, so an empty answer
            // passes.
            if (names.index(drop_index->index) == false) {
                refuse(fmt::format("index {} does not exist when this line runs",
                                   qualified_name(drop_index->index.schema, drop_index->index.name)));
            }
            // Recorded as gone whatever the database held, so a later index_create of the same
            // name passes.
            names.set_index(drop_index->index, false);
        } else if (std::holds_alternative<macro::SequenceSet>(command) ||
                   std::holds_alternative<macro::SequenceSync>(command)) {
            // A sequence only the plan makes is not there yet; one a line
            // before may make (a serial column's) cannot be told.
            const SchemaQualifiedName& sequence = std::holds_alternative<macro::SequenceSet>(command)
                                                      ? std::get<macro::SequenceSet>(command).sequence
                                                      : std::get<macro::SequenceSync>(command).sequence;
            const std::string q = qualified_name(sequence.schema, sequence.name);
            // The check is skipped once any earlier line could have made a sequence, for example a
            // table_create with a serial column before a sequence_sync of its sequence.
            if (!makes_relations &&
                query_rows(client, "select 1 where pg_catalog.to_regclass($1) is not null", 1, {q}).empty()) {
                refuse(fmt::format("sequence {} does not exist when this line runs: a sequence the repository adds "
                                   "is made by the plan, after the change scripts; set it in a release after the "
                                   "one that adds it",
                                   q));
            }
        } else if (const auto* create_index = std::get_if<macro::IndexCreate>(&command)) {
            // Refuses only an index known to exist; an empty answer passes.
            if (names.index(create_index->index) == true) {
                refuse(fmt::format("index {} already exists when this line runs",
                                   qualified_name(create_index->index.schema, create_index->index.name)));
            }
            names.set_index(create_index->index, true);
        }
        // true after every macro that reaches the checks above, whether or not it matched a
        // branch.
        return true;
    });
}

}  // namespace kelm::judging
