/*
 * Reads the change-script directory, tracks which scripts have run, and runs the pending ones
 * command by command. kelm.applied_changes records each finished script with its checksum.
 * kelm.change_script_progress journals how many commands of an unfinished script have committed,
 * so a rerun resumes after the last one. apply_change_scripts first reports applied scripts that
 * were edited since. judged_pending_scripts then parses and checks every pending script before any
 * runs. After that, each command's statements and its journal row are executed in one transaction,
 * and each finished script is recorded. check_pending_change_scripts does the same judging without
 * executing anything.
 */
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
#include "changescript/judge_scripts.hpp"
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

// lossy_utf8 makes a path printable, including one that is not valid UTF-8; the result is only
// used in messages, never to locate files.
std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

// Reads the whole file as raw bytes. Open and read failures carry errno and the path, and text
// that is not valid UTF-8 is refused, so parsing and quoting only ever see UTF-8.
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
    // Examples: "+42" gives 42 and "-7" gives -7, while "", "-", "1 2" and "0x10" give nullopt. A
    // digit string beyond the int64 range fails in from_chars and also gives nullopt.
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
    // The end check requires the whole string to be consumed. After the digit filter, overflow is
    // the only way from_chars can fail here.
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

// Both letter cases are accepted. An odd length or any non-hex character gives nullopt: "4a"
// becomes the byte 4*16+10 = 74, while "4g" fails.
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
    // One values row is built per name, and the server is asked for each name's UTF-8 bytes in
    // hex. A name the database encoding cannot hold either makes the query fail or comes back
    // different, and both abort before any script runs. Results are matched to names by position,
    // and a missing result row also fails.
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
    // A missing directory, or one whose status cannot be read, means there are no scripts rather
    // than an error; a failure while listing it does throw.
    if (const fs::file_status st = fs::status(dir, ec); ec || st.type() == fs::file_type::not_found) return {};

    std::vector<fs::path> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_error(ec.value()).add_context(fmt::format("reading changes directory {}", shown(dir)));
    for (const fs::directory_iterator end; it != end;) {
        entries.push_back(it->path());
        it.increment(ec);
        if (ec) throw os_error(ec.value());
    }
    // Raw filename bytes are compared, so the order is byte-wise: "10_x.sql" runs before
    // "9_x.sql".
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });

    std::vector<ChangeScriptFile> scripts;
    for (const auto& path : entries) {
        // A link that leads nowhere fails here: skipped, its script would
        // silently never run.
        if (followed_file_type(path) != fs::file_type::regular) continue;
        // The bare filename is the name recorded in bookkeeping, so renaming an applied script
        // makes it pending again.
        std::string name = path.filename().native();
        if (!is_valid_utf8(name)) throw Error(fmt::format("non-UTF-8 change-script name: {}", shown(path)));
        scripts.push_back({std::move(name), read_script_text(path)});
    }
    return scripts;
}

// A 64-bit xor-then-multiply hash over every byte, printed as 16 lowercase hex digits with leading
// zeros. White space and line endings are part of the hashed input, so editing only those still
// changes what is hashed.
std::string change_script_checksum(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

// Names come back hex-encoded for the same reason as in kJournalQuery. An undecodable name throws,
// a row without a tab maps its name to an empty checksum, and a repeated name keeps its last row.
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

// The applied row and the removal of the script's journal row commit together in one transaction.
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

// Every script not yet recorded is marked as applied with its current checksum, without running
// it; scripts already recorded keep their old checksum. The adopted names come back in script
// order, and each one is recorded in its own transaction.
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

// A key counts as named when a macro targeted its schema and name, or when its bare name appeared
// as a word in any raw SQL, whatever the schema.
bool NamedByScripts::names(const ObjectKey& key) const {
    return objects.contains({key.schema, key.name}) || words.contains(key.name);
}

// Best effort: a script that does not parse adds nothing, and raw SQL that the scanner rejects
// adds only the macro targets, so no script makes this fail.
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

// The first command of a run inserts the row, and later ones overwrite only the line and
// timestamp. The checksum stays the one written at insert, which is the checksum of the text that
// began the run.
std::string journal_statement(std::string_view name, std::int64_t line, std::string_view checksum) {
    return fmt::format(
        "insert into \"kelm\".\"change_script_progress\" (\"name\", \"line\", \"checksum\")\n"
        "\tvalues ({}, {}, {})\n"
        "\ton conflict (\"name\") do update set \"line\" = excluded.\"line\", \"updated_at\" = current_timestamp;",
        quote_literal(name), line, quote_literal(checksum));
}

void check_command(const MacroCommand& command, const RepositoryIndex& index, bool backslashes_escape) {
    // Only raw SQL, retype USING expressions and call arguments reach the server as written, so
    // only those are scanned; every other command leaves written empty.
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
        // Only the table's file has to exist; the seed data itself is read when the command runs.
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
        // Example: a remap of 'old' to 'new' passes only when the file lists 'new' and no longer
        // lists 'old'.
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
    // Every other macro is rendered in full now and the text discarded, so a render error fails
    // the judging rather than the run.
    render_macro_sql(command, index);
}

std::vector<std::string> command_statements(const MacroCommand& command, const std::string& sql) {
    // Raw SQL, retypes and calls go out as one statement exactly as written. Rendered macro SQL is
    // split into its statements with blank pieces dropped, and if splitting fails the whole text
    // goes out as one statement.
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
    // These macros read the live database, so their SQL is built only when the command's turn
    // comes, after the earlier commands have committed. nullopt means there is nothing to run.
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

// Every pending script read, and every command judged as far as it can be
// without running what comes before it: a bad line anywhere runs nothing.
std::vector<Pending> judged_pending_scripts(const std::vector<ChangeScriptFile>& scripts,
                                            const std::unordered_map<std::string, std::string>& applied,
                                            const std::unordered_map<std::string, ScriptProgress>& progress,
                                            const RepositoryIndex& index, DatabaseClient& client) {
    // The pending names are checked against the database encoding before any script is parsed.
    std::vector<std::string> pending;
    for (const auto& script : scripts) {
        if (!applied.contains(script.name)) pending.push_back(script.name);
    }
    check_names_storable(pending, client);

    std::vector<Pending> work;
    // Whether backslashes escape is read once and applies to every command checked.
    const bool escapes = backslashes_escape(client);
    for (const auto& script : scripts) {
        if (applied.contains(script.name)) continue;
        // Parse failures carry the script name in their context, and the checksum is taken from
        // the text currently on disk.
        Pending p{&script,
                  with_context(fmt::format("parsing change script '{}'", script.name),
                               [&] { return parse_change_script_lines(script.text); }),
                  change_script_checksum(script.text)};
        // A half-run script's recorded progress counts lines of the text it
        // ran: an edited one cannot be resumed, nor its lines judged.
        if (const auto found = progress.find(script.name); found != progress.end()) {
            const ScriptProgress& recorded = found->second;
            if (recorded.checksum != p.checksum) {
                throw Error(fmt::format(
                    "change script '{}' was edited after a partial apply: progress is recorded at line {} for "
                    "checksum {}, but the script now hashes to {}. Resolve the half-applied change manually (and "
                    "clear its kelm.change_script_progress row) before re-running.",
                    script.name, recorded.line, recorded.checksum, p.checksum));
            }
        }
        for (const auto& [line, command] : p.commands) {
            with_context(fmt::format("in change script '{}'", script.name), [&] {
                with_context(fmt::format("line {}", line), [&] { check_command(command, index, escapes); });
            });
        }
        work.push_back(std::move(p));
    }

    // Only after every per-command check passes is the parsed work handed to
    // judge_pending_scripts, together with the applied and progress records.
    judge_pending_scripts(work, applied, progress, index, client);
    return work;
}

}  // namespace

void check_pending_change_scripts(const std::vector<ChangeScriptFile>& scripts, const RepositoryIndex& index,
                                  DatabaseClient& client) {
    if (scripts.empty()) return;
    std::unordered_map<std::string, std::string> applied;
    std::unordered_map<std::string, ScriptProgress> progress;
    // If reading applied_changes fails, both maps stay empty. If only the journal read fails, the
    // applied scripts are still known.
    try {
        applied = applied_change_checksums(client);
        progress = parse_script_progress(query_strings(client, kJournalQuery));
    } catch (const Error&) {
        // No bookkeeping yet, or none this role can read: every script is pending.
    }
    judged_pending_scripts(scripts, applied, progress, index, client);
}

std::vector<std::string> apply_change_scripts(const std::vector<ChangeScriptFile>& scripts,
                                              const RepositoryIndex& index, const fs::path& seeds_dir,
                                              DatabaseClient& client, ApplyEventSink& sink) {
    if (scripts.empty()) return {};
    // Unlike the check, apply reads the bookkeeping with no fallback, so a failure to read either
    // table aborts.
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

    const std::vector<Pending> work = judged_pending_scripts(scripts, applied, progress, index, client);

    std::vector<std::string> ran;
    for (const Pending& p : work) {
        const ChangeScriptFile& script = *p.script;
        const std::string& checksum = p.checksum;

        // skip counts commands, not file lines: the journal holds the 1-based index of the last
        // committed command. A recorded 3 skips commands 1 to 3 and resumes at 4.
        std::int64_t skip = 0;
        if (const auto found = progress.find(script.name); found != progress.end()) {
            const ScriptProgress& recorded = found->second;  // of this very text: judged above
            skip = recorded.line;
            if (skip > 0) sink(apply_event::ResumingScript{script.name, static_cast<std::uint64_t>(skip)});
        }

        std::int64_t number = 0;
        for (const auto& [line, command] : p.commands) {
            ++number;
            if (number <= skip) continue;
            const auto sql = with_context(fmt::format("in change script '{}'", script.name),
                                          [&] { return command_sql(command, index, seeds_dir, client); });
            // A command that yields no SQL writes no journal row, so a later resume evaluates it
            // again.
            if (!sql) continue;
            // The command's statements and its journal row commit together,
            // each sent on its own: no text of the command can reach the
            // journal's statement, or ride along as a second statement.
            const std::vector<std::string> statements = command_statements(command, *sql);
            const std::string journal = journal_statement(script.name, number, checksum);
            with_context(fmt::format("applying change script '{}'", script.name), [&] {
                with_context(fmt::format("line {}", line), [&] {
                    // The command's statements and its journal row either all commit or none do,
                    // so the journal never runs ahead of the work.
                    in_transaction(client, [&] {
                        for (const auto& statement : statements) execute_statement(client, statement);
                        execute_statement(client, journal);
                    });
                });
            });
        }
        // If the run stopped after the last command committed but before this call, the journal
        // already holds the final index. A rerun then skips every command and only records the
        // script here.
        record_change_applied(script.name, checksum, client);
        ran.push_back(script.name);
    }
    return ran;
}

}  // namespace kelm
