#include "changescript/change_scripts.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <type_traits>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "changescript/align.hpp"
#include "changescript/executor_macros.hpp"
#include "changescript/render.hpp"
#include "compare/table_analysis.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "model/tree.hpp"
#include "seed/seed.hpp"
#include "sql/sql.hpp"

namespace kelm {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

std::string read_script_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(errno).add_context(fmt::format("reading {}", shown(path)));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw os_error(errno).add_context(fmt::format("reading {}", shown(path)));
    std::string text = std::move(buffer).str();
    if (!is_valid_utf8(text)) {
        throw Error("stream did not contain valid UTF-8").add_context(fmt::format("reading {}", shown(path)));
    }
    return text;
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_int64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with the sign so that the most negative value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// Script names are read back hex-encoded: query results lose surrounding
// white space and the journal row is split at tabs, and either would make a
// name such as " y.sql" or "a\tb.sql" look up another script's record (or
// none), so a script would be skipped or run twice. Hex carries any name.
const std::string_view kJournalQuery =
    "select \"encode\" (\"convert_to\" (\"name\", 'UTF8'), 'hex') || E'\\t' || \"line\" || E'\\t' || \"checksum\" "
    "from \"kelm\".\"change_script_progress\"";

std::optional<std::string> decode_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// A database whose encoding cannot hold a script's name would fail the
// journal row of its first command, after the scripts before it ran; asking
// the server to round-trip every pending name first fails before anything.
void check_names_storable(const std::vector<std::string>& names, DatabaseClient& client) {
    if (names.empty()) return;
    std::string rows;
    for (const auto& name : names) {
        if (!rows.empty()) rows += ", ";
        rows += fmt::format("({})", quote_literal(name));
    }
    const auto stored = with_context("checking that the change-script names can be recorded", [&] {
        return query_strings(client, fmt::format("select \"encode\" (\"convert_to\" (\"x\".\"name\", 'UTF8'), "
                                                 "'hex') from (values {}) as \"x\" (\"name\")",
                                                 rows));
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i >= stored.size() || decode_hex(stored[i]) != names[i]) {
            throw Error(fmt::format("change script name '{}' cannot be recorded unchanged in this database",
                                    names[i]));
        }
    }
}

}  // namespace

std::vector<ChangeScriptFile> read_change_scripts(const fs::path& dir) {
    std::error_code ec;
    if (const fs::file_status st = fs::status(dir, ec); ec || st.type() == fs::file_type::not_found) return {};

    std::vector<fs::path> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_error(ec.value()).add_context(fmt::format("reading changes directory {}", shown(dir)));
    for (const fs::directory_iterator end; it != end;) {
        entries.push_back(it->path());
        it.increment(ec);
        if (ec) throw os_error(ec.value());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });

    std::vector<ChangeScriptFile> scripts;
    for (const auto& path : entries) {
        // A link that leads nowhere fails here: skipped, its script would
        // silently never run.
        if (followed_file_type(path) != fs::file_type::regular) continue;
        std::string name = path.filename().native();
        if (!is_valid_utf8(name)) throw Error(fmt::format("non-UTF-8 change-script name: {}", shown(path)));
        scripts.push_back({std::move(name), read_script_text(path)});
    }
    return scripts;
}

std::string change_script_checksum(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

std::unordered_map<std::string, std::string> applied_change_checksums(DatabaseClient& client) {
    const auto rows = query_strings(client,
                                    "\nselect\t\t\t\"encode\" (\"convert_to\" (\"name\", 'UTF8'), 'hex')\n"
                                    "\t\t\t\t|| E'\\t' || \"checksum\"\n"
                                    "\tfrom\t\t\"kelm\".\"applied_changes\"\n");
    std::unordered_map<std::string, std::string> applied;
    for (const std::string_view row : rows) {
        const auto tab = row.find('\t');
        auto name = decode_hex(row.substr(0, tab));
        if (!name) throw Error(fmt::format("unexpected applied-change row: {}", row));
        applied[std::move(*name)] = tab == std::string_view::npos ? std::string() : std::string(row.substr(tab + 1));
    }
    return applied;
}

std::unordered_set<std::string> applied_change_names(DatabaseClient& client) {
    std::unordered_set<std::string> names;
    for (auto& [name, checksum] : applied_change_checksums(client)) names.insert(name);
    return names;
}

void record_change_applied(const std::string& name, const std::string& checksum, DatabaseClient& client) {
    const std::string n = quote_literal(name);
    const std::string sql = fmt::format(
        "insert into \"kelm\".\"applied_changes\" (\"name\", \"checksum\")\n"
        "\tvalues ({}, {});\n"
        "delete from \"kelm\".\"change_script_progress\" where \"name\" = {};",
        n, quote_literal(checksum), n);
    with_context(fmt::format("recording change script '{}' as applied", name),
                 [&] { execute_in_transaction(client, sql); });
}

std::vector<std::string> adopt_change_scripts(const std::vector<ChangeScriptFile>& scripts, DatabaseClient& client) {
    if (scripts.empty()) return {};
    const auto applied = applied_change_names(client);
    std::vector<std::string> adopted;
    for (const auto& script : scripts) {
        if (applied.contains(script.name)) continue;
        record_change_applied(script.name, change_script_checksum(script.text), client);
        adopted.push_back(script.name);
    }
    return adopted;
}

bool NamedByScripts::names(const ObjectKey& key) const {
    return objects.contains({key.schema, key.name}) || words.contains(key.name);
}

NamedByScripts named_by_scripts(const std::vector<ChangeScriptFile>& scripts) {
    NamedByScripts out;
    for (const auto& script : scripts) {
        std::vector<ScriptCommand> commands;
        try {
            commands = parse_change_script_lines(script.text);
        } catch (const Error&) {
            continue;
        }
        for (const auto& [line, command] : commands) {
            for (auto& target : command_targets(command)) out.objects.emplace(target.schema, target.name);
            if (const auto* sql = std::get_if<macro::ExecuteSql>(&command)) {
                try {
                    const ScanResult scanned = scan_sql(sql->sql);
                    for (const PgQuery__ScanToken* token : scanned.tokens()) {
                        if (auto name = scanned_name(*token, sql->sql)) out.words.insert(std::move(*name));
                    }
                } catch (const Error&) {
                }
            }
        }
    }
    return out;
}

std::vector<ChangeScriptFile> pending_change_scripts(const std::vector<ChangeScriptFile>& scripts,
                                                     const std::unordered_set<std::string>& applied) {
    std::vector<ChangeScriptFile> out;
    for (const auto& script : scripts) {
        if (!applied.contains(script.name)) out.push_back(script);
    }
    return out;
}

std::unordered_map<std::string, ScriptProgress> parse_script_progress(const std::vector<std::string>& values) {
    std::unordered_map<std::string, ScriptProgress> progress;
    for (const std::string_view value : values) {
        const auto first = value.find('\t');
        if (first == std::string_view::npos) continue;
        const auto second = value.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        const auto line = parse_int64(value.substr(first + 1, second - first - 1));
        auto name = decode_hex(value.substr(0, first));
        if (!line || !name) continue;
        progress[std::move(*name)] = ScriptProgress{*line, std::string(value.substr(second + 1))};
    }
    return progress;
}

std::string journal_statement(std::string_view name, std::int64_t line, std::string_view checksum) {
    return fmt::format(
        "insert into \"kelm\".\"change_script_progress\" (\"name\", \"line\", \"checksum\")\n"
        "\tvalues ({}, {}, {})\n"
        "\ton conflict (\"name\") do update set \"line\" = excluded.\"line\", \"updated_at\" = current_timestamp;",
        quote_literal(name), line, quote_literal(checksum));
}

void check_command(const MacroCommand& command, const RepositoryIndex& index, bool backslashes_escape) {
    if (backslashes_escape) {
        std::string_view written;
        if (const auto* sql = std::get_if<macro::ExecuteSql>(&command)) written = sql->sql;
        if (const auto* retype = std::get_if<macro::ColumnRetype>(&command)) written = retype->using_expression;
        if (const auto* call = std::get_if<macro::Call>(&command)) written = call->arguments;
        if (backslash_in_plain_literal(written)) {
            throw Error("a '...' literal holds a backslash, which this database reads as an escape "
                        "(standard_conforming_strings is off) and kelm reads as a backslash; write the literal as "
                        "E'...' so that both read it alike");
        }
    }
    if (const auto* align = std::get_if<macro::Align>(&command)) return check_align_command(*align, index);
    if (const auto* seed = std::get_if<macro::Seed>(&command)) {
        repository_file_for(index, seed->table.schema, seed->table.name, ObjectKind::Table);
        return;
    }
    if (const auto* remove = std::get_if<macro::EnumRemoveValues>(&command)) {
        const auto& type = remove->enum_type;
        const auto labels = enum_labels(repository_file_for(index, type.schema, type.name, ObjectKind::Type));
        if (!labels) {
            throw Error(fmt::format("enum_remove_values: {}.{}'s file declares no enum type", type.schema, type.name));
        }
        // The type is made again with the file's labels: a value kept there
        // would only have its rows rewritten, and one missing there cannot
        // take them.
        auto declared = [&](const std::string& label) {
            return std::find(labels->begin(), labels->end(), label) != labels->end();
        };
        for (const auto& remap : remove->remaps) {
            if (declared(remap.old_value)) {
                throw Error(fmt::format("enum_remove_values removes {} from {}.{}, whose file still declares it: "
                                        "remove the label from the file too",
                                        quote_literal(remap.old_value), type.schema, type.name));
            }
            if (!declared(remap.new_value)) {
                throw Error(fmt::format("enum_remove_values maps {} to {}, which {}.{}'s file does not declare",
                                        quote_literal(remap.old_value), quote_literal(remap.new_value), type.schema,
                                        type.name));
            }
        }
        return;
    }
    if (const auto* add = std::get_if<macro::EnumAddValue>(&command)) {
        repository_file_for(index, add->enum_type.schema, add->enum_type.name, ObjectKind::Type);
        return;
    }
    // Its SQL depends on what the database holds when it runs.
    if (std::holds_alternative<macro::SequenceSync>(command)) return;
    render_macro_sql(command, index);
}

std::vector<std::string> command_statements(const MacroCommand& command, const std::string& sql) {
    if (std::holds_alternative<macro::ExecuteSql>(command) || std::holds_alternative<macro::ColumnRetype>(command) ||
        std::holds_alternative<macro::Call>(command)) {
        return {sql};
    }
    std::vector<std::string> out;
    try {
        for (auto& piece : split_sql(sql)) {
            if (!trim_white_space(piece).empty()) out.push_back(std::move(piece));
        }
    } catch (const Error&) {
        return {sql};  // the server says what it cannot read
    }
    return out;
}

std::optional<std::string> command_sql(const MacroCommand& command, const RepositoryIndex& index,
                                       const fs::path& seeds_dir, DatabaseClient& client) {
    if (const auto* align = std::get_if<macro::Align>(&command)) return align_command_sql(*align, index, client);
    if (const auto* seed = std::get_if<macro::Seed>(&command)) {
        return seed_table_statement(seed->table.schema, seed->table.name, seeds_dir, std::nullopt, index, client);
    }
    if (const auto* remove = std::get_if<macro::EnumRemoveValues>(&command)) {
        return enum_remove_values_sql(*remove, index, client);
    }
    if (const auto* sync = std::get_if<macro::SequenceSync>(&command)) return sequence_sync_sql(*sync, client);
    if (const auto* add = std::get_if<macro::EnumAddValue>(&command)) return enum_add_value_sql(*add, index, client);
    return render_macro_sql(command, index);
}

namespace {

// The table a command acts on, which must exist when it runs.
const SchemaQualifiedName* table_acted_on(const MacroCommand& command) {
    return std::visit(
        [](const auto& c) -> const SchemaQualifiedName* {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, macro::TableCreate>) {
                return nullptr;
            } else if constexpr (requires { c.table; }) {
                return &c.table;
            } else {
                return nullptr;
            }
        },
        command);
}

// A command whose effect on the catalog cannot be told from its line: SQL of
// the script's own, a procedure, an alignment.
bool runs_opaque_sql(const MacroCommand& command) {
    return std::holds_alternative<macro::ExecuteSql>(command) || std::holds_alternative<macro::Call>(command) ||
           std::holds_alternative<macro::Align>(command);
}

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

// A pending script read, parsed and judged, before any of it runs.
struct Pending {
    const ChangeScriptFile* script;
    std::vector<ScriptCommand> commands;
    std::string checksum;
};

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
    bool judged = true;
    for (const Pending& p : work) {
        const auto found = progress.find(p.script->name);
        const std::int64_t done = found == progress.end() ? 0 : found->second.line;
        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            if (++number <= done || !judged) continue;
            if (runs_opaque_sql(command)) {
                judged = false;
                continue;
            }
            if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
                tables.emplace(create->table.schema, create->table.name);
                touched.emplace(create->table.schema, create->table.name);
                continue;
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
                continue;
            }
            const SchemaQualifiedName* table = table_acted_on(command);
            if (!table) continue;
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
        }
    }
}

// A table or column a line drops that the repository still declares is
// made again by the plan after the scripts, empty: the rows go and the run
// ends verified. Unless a later line makes it again (an empty one meant),
// such a drop is refused before any line runs.
void refuse_drops_the_plan_would_undo(const std::vector<Pending>& work,
                                      const std::unordered_map<std::string, ScriptProgress>& progress,
                                      const RepositoryIndex& index) {
    struct Dropped {
        const std::string* script;
        std::size_t line;
        std::string column;  // empty for the table itself
    };
    using Table = std::pair<std::string, std::string>;
    std::map<Table, std::vector<Dropped>> dropped;
    for (const Pending& p : work) {
        const auto found = progress.find(p.script->name);
        const std::int64_t done = found == progress.end() ? 0 : found->second.line;
        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            if (++number <= done) continue;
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
        }
    }
    std::optional<std::pair<const Dropped*, std::string>> first;  // the earliest, with its refusal
    for (const auto& [table, drops] : dropped) {
        const auto file = index.entries.find(RepositoryIndexKey{table.first, ObjectKind::Table, table.second});
        if (file == index.entries.end()) continue;
        const std::vector<ColumnDefinitionText> columns = column_definition_texts(file->second);
        for (const Dropped& d : drops) {
            const bool declared = d.column.empty() || std::any_of(columns.begin(), columns.end(), [&](const auto& c) {
                                      return c.name == d.column;
                                  });
            if (!declared) continue;
            if (first && std::tie(*first->first->script, first->first->line) <= std::tie(*d.script, d.line)) continue;
            const std::string qualified = qualified_name(table.first, table.second);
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

// table_create and column_add make what the repository declares now, not
// what it declared when their script was written: a later line of another
// release that adds the column again, or retypes it from what it was then,
// would fail or convert values already of the final type. Such a pair, met
// when several releases' scripts run at once, is refused before any line
// runs; applied release by release, each runs as written.
void refuse_lines_behind_the_final_form(const std::vector<Pending>& work,
                                        const std::unordered_map<std::string, ScriptProgress>& progress) {
    struct Made {
        std::string script;
        std::size_t line;
        bool whole_table;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Made> columns;  // made by a column_add
    std::map<std::pair<std::string, std::string>, Made> tables;                  // made by a table_create
    for (const Pending& p : work) {
        const auto found = progress.find(p.script->name);
        const std::int64_t done = found == progress.end() ? 0 : found->second.line;
        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            if (++number <= done) continue;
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
                    p.script->name, line, what, made.line, made.script,
                    made.whole_table ? "creates the table" : "adds the column"));
            };
            if (const auto* create = std::get_if<macro::TableCreate>(&command)) {
                tables[{create->table.schema, create->table.name}] = {p.script->name, line, true};
            } else if (const auto* drop = std::get_if<macro::TableDrop>(&command)) {
                tables.erase({drop->table.schema, drop->table.name});
            } else if (const auto* add = std::get_if<macro::ColumnAdd>(&command)) {
                if (const Made* made = made_by(add->table, add->column); made && made->whole_table) {
                    refuse(*made, fmt::format("column_add adds column {} to table {}", quote_ident(add->column),
                                              qualified_name(add->table.schema, add->table.name)));
                }
                columns[{add->table.schema, add->table.name, add->column}] = {p.script->name, line, false};
            } else if (const auto* retype = std::get_if<macro::ColumnRetype>(&command)) {
                if (const Made* made = made_by(retype->table, retype->column)) {
                    refuse(*made, fmt::format("column_retype converts column {} of table {}",
                                              quote_ident(retype->column),
                                              qualified_name(retype->table.schema, retype->table.name)));
                }
            } else if (const auto* drop_column = std::get_if<macro::ColumnDrop>(&command)) {
                columns.erase({drop_column->table.schema, drop_column->table.name, drop_column->column});
            }
        }
    }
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

std::vector<std::string> apply_change_scripts(const std::vector<ChangeScriptFile>& scripts,
                                              const RepositoryIndex& index, const fs::path& seeds_dir,
                                              DatabaseClient& client, ApplyEventSink& sink) {
    if (scripts.empty()) return {};
    const auto applied = applied_change_checksums(client);
    const auto progress = parse_script_progress(query_strings(client, kJournalQuery));

    // A recorded script never runs again, so an edit to it would be lost
    // without a word; say so once per apply, before anything runs.
    std::vector<apply_event::EditedScript> edited;
    for (const auto& script : scripts) {
        const auto found = applied.find(script.name);
        if (found == applied.end()) continue;
        const std::string checksum = change_script_checksum(script.text);
        if (found->second != checksum) edited.push_back({script.name, found->second, checksum});
    }
    if (!edited.empty()) sink(apply_event::AppliedScriptsEdited{std::move(edited)});

    std::vector<std::string> pending;
    for (const auto& script : scripts) {
        if (!applied.contains(script.name)) pending.push_back(script.name);
    }
    check_names_storable(pending, client);

    // Every pending script is read, and every command judged as far as it
    // can be without running what comes before it, before the first runs:
    // a bad line anywhere runs nothing.
    std::vector<Pending> work;
    const bool escapes = backslashes_escape(client);
    for (const auto& script : scripts) {
        if (applied.contains(script.name)) continue;
        Pending p{&script,
                  with_context(fmt::format("parsing change script '{}'", script.name),
                               [&] { return parse_change_script_lines(script.text); }),
                  change_script_checksum(script.text)};
        for (const auto& [line, command] : p.commands) {
            with_context(fmt::format("in change script '{}'", script.name), [&] {
                with_context(fmt::format("line {}", line), [&] { check_command(command, index, escapes); });
            });
        }
        work.push_back(std::move(p));
    }

    refuse_scripts_run_before(work, applied, progress);
    refuse_lines_that_cannot_run(work, progress, client);
    refuse_drops_the_plan_would_undo(work, progress, index);
    refuse_lines_behind_the_final_form(work, progress);

    std::vector<std::string> ran;
    for (const Pending& p : work) {
        const ChangeScriptFile& script = *p.script;
        const std::string& checksum = p.checksum;

        std::int64_t skip = 0;
        if (const auto found = progress.find(script.name); found != progress.end()) {
            const ScriptProgress& recorded = found->second;
            if (recorded.checksum != checksum) {
                throw Error(fmt::format(
                    "change script '{}' was edited after a partial apply: progress is recorded at line {} for "
                    "checksum {}, but the script now hashes to {}. Resolve the half-applied change manually (and "
                    "clear its kelm.change_script_progress row) before re-running.",
                    script.name, recorded.line, recorded.checksum, checksum));
            }
            skip = recorded.line;
            if (skip > 0) sink(apply_event::ResumingScript{script.name, static_cast<std::uint64_t>(skip)});
        }

        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            ++number;
            if (number <= skip) continue;
            const auto sql = with_context(fmt::format("in change script '{}'", script.name),
                                          [&] { return command_sql(command, index, seeds_dir, client); });
            if (!sql) continue;
            // The command's statements and its journal row commit together,
            // each sent on its own: no text of the command can reach the
            // journal's statement, or ride along as a second statement.
            const std::vector<std::string> statements = command_statements(command, *sql);
            const std::string journal = journal_statement(script.name, number, checksum);
            with_context(fmt::format("applying change script '{}'", script.name), [&] {
                with_context(fmt::format("line {}", line), [&] {
                    in_transaction(client, [&] {
                        for (const auto& statement : statements) execute_statement(client, statement);
                        execute_statement(client, journal);
                    });
                });
            });
        }
        record_change_applied(script.name, checksum, client);
        ran.push_back(script.name);
    }
    return ran;
}

}  // namespace kelm
