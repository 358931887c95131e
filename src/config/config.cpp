/*
 * Loads the program's TOML configuration from beside a schema tree and resolves the other
 * conventional files and programs relative to that tree. Loading reads the file, where a missing
 * file means default settings, and hands the text to parse_config. Parsing first bounds dotted-key
 * depth, then lets the TOML reader build a table, then walks the top-level keys in file order into
 * read_test, read_format and read_database. Those are built on read_record and read_variant, whose
 * field readers throw a private Rejection carrying a source region. parse_config turns that, and
 * the reader's own parse errors, into one Error message that shows the line, a marker under the
 * offending text and the reason.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "model/error.hpp"
#include "model/text.hpp"

namespace kelm {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Base directory and conventional paths

fs::path base_directory(const fs::path& schema_tree) {
    // The offset arithmetic below needs each component from path_components to point into this
    // string, so `s` must outlive `parts`.
    const std::string& s = schema_tree.native();
    // The root of an absolute path is a component of its own.
    auto parts = path_components(s);
    // Examples: "db/schema" keeps ["db"] and gives "db"; "/schema" keeps ["/"] and gives "/"; a
    // bare "schema" leaves nothing and gives an empty path; "/" alone or an empty path gives ".".
    if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return ".";
    parts.pop_back();
    if (parts.empty()) return {};
    // The text as written up to the end of the last remaining component.
    return s.substr(0, static_cast<size_t>(parts.back().data() + parts.back().size() - s.data()));
}

fs::path beside_schema_tree(const fs::path& schema_tree, std::string_view relative) {
    std::string base = base_directory(schema_tree).native();
    // With an empty base the relative path is used as is, so "schema" with "kelm.toml" gives
    // "kelm.toml", while "/schema" gives "/kelm.toml" with no doubled slash.
    if (base.empty()) return std::string(relative);
    if (base.back() != '/') base += '/';
    base += relative;
    return base;
}

namespace {

std::optional<fs::path> existing(const fs::path& schema_tree, std::string_view relative) {
    fs::path p = beside_schema_tree(schema_tree, relative);
    struct stat st;
    // Any stat failure, such as permission denied, counts as absent. stat follows symbolic links,
    // so a dangling link counts as absent, and a directory counts as present.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return p;
}

}  // namespace

std::optional<fs::path> exclusions_file(const fs::path& schema_tree) {
    return existing(schema_tree, "config/exclusions.toml");
}
std::optional<fs::path> post_build_file(const fs::path& schema_tree) {
    return existing(schema_tree, "config/post_build.sql");
}
std::optional<fs::path> preflight_file(const fs::path& schema_tree) {
    return existing(schema_tree, "config/preflight.sql");
}
std::optional<fs::path> seed_overrides_dir(const fs::path& schema_tree) {
    return existing(schema_tree, "tests/seed_overrides");
}

fs::path test_runner_program(const TestConfig& config) {
    // An explicit path overrides the program named by the runner kind.
    if (config.path) return *config.path;
    return config.runner == TestRunnerKind::Pgtap ? "pg_prove" : "vyt";
}

fs::path formatter_program(const FormatConfig& config) {
    if (config.path) return *config.path;
    return config.formatter == FormatterKind::Pgformatter ? "pg_format" : "tovn";
}

// ---------------------------------------------------------------------------
// Filling the records from TOML

namespace {

// A rejected value: where it stands and why.
struct Rejection {
    toml::source_region where;
    std::string reason;
};

// A line of 0 is taken to mean the reader recorded no position for the node.
bool has_position(const toml::source_region& r) { return r.begin.line > 0; }

// The value's own region, or the key's when the reader kept none for it.
toml::source_region region_of(const toml::node& value, const toml::source_region& fallback) {
    return has_position(value.source()) ? value.source() : fallback;
}

[[noreturn]] void reject(const toml::source_region& where, std::string reason) {
    // Caught only in parse_config, which turns it into an Error with the marked source line.
    throw Rejection{where, std::move(reason)};
}

// Names between backquotes: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_names(std::initializer_list<std::string_view> names) {
    std::vector<std::string> quoted;
    for (auto n : names) quoted.push_back(fmt::format("`{}`", n));
    if (quoted.size() == 1) return quoted[0];
    if (quoted.size() == 2) return quoted[0] + " or " + quoted[1];
    return "one of " + fmt::format("{}", fmt::join(quoted, ", "));
}

// A text as a debugging literal: double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// A float as plain decimal that always shows a decimal point (1.0, not 1).
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[400];
    // Fixed notation with the shortest round-tripping digits. The largest double needs a little
    // over 300 characters, hence the buffer. Examples: 2.5 gives "2.5" and 3 gives "3", which the
    // next step turns into "3.0".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string datetime_text(const toml::node& value) {
    std::ostringstream os;
    value.visit([&](auto&& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
            // Only date, time and date-time values write anything; for any other type the text
            // stays empty.
            os << v.get();
        }
    });
    return os.str();
}

// How a value is described in "invalid type: {}, expected {}".
std::string describe(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string: return "string " + quoted_text(value.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", value.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(value.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", value.as_boolean()->get());
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        default: return fmt::format("datetime `{}`", datetime_text(value));
    }
}

// The value's TOML type, for "expected table, found {}".
std::string_view toml_type_name(const toml::node& value) {
    switch (value.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        default: return "datetime";
    }
}

[[noreturn]] void invalid_type(const toml::node& value, const toml::source_region& where, std::string_view expected) {
    reject(where, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// A table's entries in the order they were written, so the first fault in
// the file is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
    // Keys sort by the line and column where they start. Keys with equal positions, including ones
    // without a recorded position, keep the table's own order because the sort is stable.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return entries;
}

using FieldReader = std::function<void(const toml::node& value, const toml::source_region& where)>;

struct Field {
    std::string_view key;
    FieldReader read;
};

// A record: a table of its keys, or an array of its fields in key order
// (missing trailing elements keep their defaults, extra ones are ignored).
void read_record(const toml::node& value, const toml::source_region& where, std::string_view record_name,
                 std::initializer_list<std::string_view> keys, const std::vector<Field>& fields) {
    if (const auto* table = value.as_table()) {
        for (auto [key, node] : in_file_order(*table)) {
            // A linear search by exact key text; keys are case sensitive.
            auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key->str(); });
            const auto key_region = has_position(key->source()) ? key->source() : where;
            if (field == fields.end()) {
                // Because reject throws, only the first unknown key in file order is reported.
                reject(key_region, fmt::format("unknown field `{}`, expected {}", key->str(), expected_names(keys)));
            }
            // The value's region is preferred, then the key's, then the record's, so the marker
            // lands as close as possible to the fault.
            field->read(*node, region_of(*node, key_region));
        }
        return;
    }
    if (const auto* array = value.as_array()) {
        // Elements fill fields by position: ["pgtap", "/bin/x"] sets runner then path. A shorter
        // array leaves later fields at their defaults, and a longer one has its extra elements
        // skipped unread.
        for (size_t i = 0; i < array->size() && i < fields.size(); ++i) {
            const toml::node& element = *array->get(i);
            fields[i].read(element, region_of(element, where));
        }
        return;
    }
    invalid_type(value, where, record_name);
}

// An enumeration: a string naming the variant, or a table whose one key names
// it and whose value is an empty table or array.
template <class Kind>
Kind read_variant(const toml::node& value, const toml::source_region& where, std::string_view enum_name,
                  const std::vector<std::pair<std::string_view, Kind>>& variants,
                  std::initializer_list<std::string_view> names) {
    // reject never returns, so every path out of the lambda either yields a Kind or throws.
    auto lookup = [&](const std::string& name, const toml::source_region& at) {
        for (const auto& [n, kind] : variants) {
            if (n == name) return kind;
        }
        reject(at, fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
    };
    if (const auto* s = value.as_string()) return lookup(s->get(), where);
    if (const auto* table = value.as_table()) {
        if (table->empty()) reject(where, "wanted exactly 1 element, found 0 elements");
        if (table->size() > 1) reject(where, "wanted exactly 1 element, more than 1 element");
        // Accepts the form `{ pgtap = {} }`: exactly one key naming the variant, whose value must
        // be an empty table or an empty array.
        auto [key, node] = in_file_order(*table).front();
        const auto key_region = has_position(key->source()) ? key->source() : where;
        Kind kind = lookup(std::string(key->str()), key_region);
        const auto value_region = region_of(*node, key_region);
        if (const auto* t = node->as_table()) {
            if (!t->empty()) reject(value_region, "expected empty table");
        } else if (const auto* a = node->as_array()) {
            if (!a->empty()) reject(value_region, "expected empty array");
        } else {
            reject(value_region, fmt::format("expected table, found {}", toml_type_name(*node)));
        }
        return kind;
    }
    // Date and time values get the "invalid type" wording; any other kind, such as an integer or
    // an array, gets the generic message.
    if (value.is_date() || value.is_time() || value.is_date_time()) invalid_type(value, where, enum_name);
    reject(where, "wanted string or table");
}

void read_path(std::optional<fs::path>& out, const toml::node& value, const toml::source_region& where) {
    const auto* s = value.as_string();
    if (!s) invalid_type(value, where, "path string");
    // The content is not checked: an empty string gives an empty path.
    out = fs::path(s->get());
}

void read_settings(std::map<std::string, std::string>& out, const toml::node& value,
                   const toml::source_region& where) {
    const auto* table = value.as_table();
    if (!table) invalid_type(value, where, "a map");
    // Built apart and moved in at the end, so `out` is only replaced once every entry has proved
    // to be a string.
    std::map<std::string, std::string> settings;
    for (auto [key, node] : in_file_order(*table)) {
        const auto key_region = has_position(key->source()) ? key->source() : where;
        const auto* s = node->as_string();
        if (!s) invalid_type(*node, region_of(*node, key_region), "a string");
        settings[std::string(key->str())] = s->get();
    }
    out = std::move(settings);
}

TestConfig read_test(const toml::node& value, const toml::source_region& where) {
    TestConfig c;
    read_record(value, where, "struct TestConfig", {"runner", "path"},
                {{"runner",
                  [&](const toml::node& v, const toml::source_region& at) {
                      c.runner = read_variant<TestRunnerKind>(
                          v, at, "enum TestRunnerKind",
                          {{"vyt", TestRunnerKind::Vyt}, {"pgtap", TestRunnerKind::Pgtap}}, {"vyt", "pgtap"});
                  }},
                 {"path", [&](const toml::node& v, const toml::source_region& at) { read_path(c.path, v, at); }}});
    return c;
}

FormatConfig read_format(const toml::node& value, const toml::source_region& where) {
    FormatConfig c;
    read_record(value, where, "struct FormatConfig", {"formatter", "path"},
                {{"formatter",
                  [&](const toml::node& v, const toml::source_region& at) {
                      c.formatter = read_variant<FormatterKind>(
                          v, at, "enum FormatterKind",
                          {{"tovn", FormatterKind::Tovn}, {"pgformatter", FormatterKind::Pgformatter}},
                          {"tovn", "pgformatter"});
                  }},
                 {"path", [&](const toml::node& v, const toml::source_region& at) { read_path(c.path, v, at); }}});
    return c;
}

DatabaseConfig read_database(const toml::node& value, const toml::source_region& where) {
    DatabaseConfig c;
    read_record(value, where, "struct DatabaseConfig", {"settings", "lock_timeout"},
                {{"settings",
                  [&](const toml::node& v, const toml::source_region& at) {
                      read_settings(c.settings, v, at);
                      // Set even for an empty table, so writing `settings = {}` differs from
                      // leaving the key out.
                      c.manages_settings = true;
                  }},
                 {"lock_timeout", [&](const toml::node& v, const toml::source_region& at) {
                      const auto* s = v.as_string();
                      if (!s) invalid_type(v, at, "a string");
                      c.lock_timeout = s->get();
                  }}});
    return c;
}

// The reader's message: the position, the offending line with a marker under
// the offending text, then the reason.
std::string reader_message(std::string_view text, toml::source_position begin, toml::source_position end,
                           std::string_view reason) {
    // Raising 0 to 1 keeps `column - 1` in the final format from wrapping around when the reader
    // gives no position.
    const size_t line_no = std::max<size_t>(begin.line, 1);
    const size_t column = std::max<size_t>(begin.column, 1);

    std::string_view line;
    {
        size_t start = 0;
        // Skips line_no - 1 line feeds. If the text has fewer lines, start passes the end and the
        // shown line stays empty.
        for (size_t n = 1; n < line_no && start <= text.size(); ++n) {
            size_t nl = text.find('\n', start);
            start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        }
        if (start <= text.size()) {
            size_t nl = text.find('\n', start);
            line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
    }
    // Columns count characters; the marker runs to the end of the offending
    // text on this line, at least one character wide.
    size_t line_chars = 0;
    for (unsigned char c : line) {
        // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), that is, characters,
        // to match the reader's character-based columns.
        if ((c & 0xC0) != 0x80) ++line_chars;
    }
    size_t width = 1;
    // Examples: a region from 3:5 to 3:9 gives width 4; a region from column 5 that runs past a
    // 12-character line gives 12 - 5 + 1 = 8.
    if (end.line == begin.line && end.column > begin.column) {
        width = end.column - begin.column;
    } else if (end.line > begin.line && line_chars >= column) {
        width = line_chars - column + 1;
    }
    // The marker is clamped so it never runs past the end of the shown line.
    if (line_chars >= column) width = std::min(width, line_chars - column + 1);
    width = std::max<size_t>(width, 1);

    const std::string number = std::to_string(line_no);
    const std::string gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no, column, gutter,
                       number, lossy_utf8(line), gutter, std::string(column - 1, ' '), std::string(width, '^'),
                       reason);
}

// The reader descends once per part of a dotted key ([a.b.c], a.b.c = 1)
// with nothing to stop it, so a crafted key of some ten thousand parts
// overflows the stack. Keys are therefore measured before the reader sees
// them. Dots are counted in runs that only "=", brackets, braces, commas,
// comments and line ends interrupt; quoted text is skipped whole. A value
// holds at most one dot per number, so only keys can make a long run.
constexpr size_t kMaxKeyDepth = 128;

void check_key_depth(std::string_view text) {
    size_t line = 1, line_start = 0, dots = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // A run of three identical quote characters opens a multi-line string, which can only
            // end with the same three.
            const bool triple = text.substr(i, 3) == std::string_view(std::string(3, c));
            const size_t open = triple ? 3 : 1;
            size_t j = i + open;
            while (j < text.size()) {
                // Only basic (double-quoted) strings have escapes. The escaped byte is skipped,
                // and a backslash just before a line feed still advances the line count.
                if (c == '"' && text[j] == '\\') {
                    if (j + 1 < text.size() && text[j + 1] == '\n') {
                        ++line;
                        line_start = j + 2;
                    }
                    j += 2;
                    continue;
                }
                if (text[j] == '\n') {
                    // A single-line string that reaches a line feed stops there, unclosed.
                    if (!triple) break;
                    ++line;
                    line_start = j + 1;
                }
                if (text[j] == c && (!triple || text.substr(j, 3) == std::string_view(std::string(3, c)))) {
                    // Leaves j on the last closing quote, so the outer loop's increment steps past
                    // it.
                    j += open - 1;
                    break;
                }
                ++j;
            }
            // Stopping just before a line feed lets the outer loop handle it, counting the line
            // and resetting the dot run.
            i = j < text.size() && text[j] == '\n' ? j - 1 : j;
            continue;
        }
        if (c == '.') {
            // With at most 127 dots in a run, a key has at most 128 parts. The reported column
            // counts bytes from the line start, not characters.
            if (++dots >= kMaxKeyDepth) {
                throw Error(fmt::format("TOML parse error at line {}, column {}\nkey nested deeper than {} levels",
                                        line, i - line_start + 1, kMaxKeyDepth));
            }
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            dots = 0;
            continue;
        }
        if (c == '\n') {
            ++line;
            line_start = i + 1;
        }
        // Spaces and other characters do not end a run, so `a . b . c` counts two dots. Inside
        // arrays, commas keep the dots of separate floats from adding up.
        if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\n') dots = 0;
    }
}

}  // namespace

KelmConfig parse_config(std::string_view text) {
    // Must run before toml::parse, which is what the depth check protects.
    check_key_depth(text);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Begin is passed as both ends, so a reader error always gets a one-character marker.
        throw Error(reader_message(text, e.source().begin, e.source().begin, e.description()));
    }
    try {
        KelmConfig config;
        for (auto [key, node] : in_file_order(root)) {
            // Top-level keys use their own region directly, since no enclosing region exists to
            // fall back on.
            const auto key_region = key->source();
            const auto at = region_of(*node, key_region);
            // A repeated section cannot reach here twice, so each assignment replaces a
            // default-built record.
            if (key->str() == "test") {
                config.test = read_test(*node, at);
            } else if (key->str() == "format") {
                config.format = read_format(*node, at);
            } else if (key->str() == "database") {
                config.database = read_database(*node, at);
            } else {
                reject(key_region, fmt::format("unknown field `{}`, expected {}", key->str(),
                                               expected_names({"test", "format", "database"})));
            }
        }
        return config;
    } catch (const Rejection& r) {
        // Rejections never leave this function; callers only ever see Error.
        throw Error(reader_message(text, r.where.begin, r.where.end, r.reason));
    }
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// The whole file, or nothing when it does not exist. Other failures throw
// the operating system's message.
std::optional<std::string> read_if_exists(const fs::path& file) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes, such as the test runner or
    // formatter.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as absent; permission errors and the like are thrown.
        if (errno == ENOENT) return std::nullopt;
        throw os_error(errno);
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried instead of failing the load.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw os_error(e);
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The text is rejected whenever lossy_utf8 would change it, which happens before any parsing.
    if (lossy_utf8(content) != content) throw Error("stream did not contain valid UTF-8");
    return content;
}

}  // namespace

KelmConfig read_config_file(const fs::path& file) {
    // Converted once and shared by both context labels below.
    const std::string shown = lossy_utf8(file.native());
    auto text = with_context([&] { return fmt::format("reading {}", shown); }, [&] { return read_if_exists(file); });
    // A missing file yields a default KelmConfig, not an error.
    if (!text) return KelmConfig{};
    return with_context([&] { return fmt::format("parsing {}", shown); }, [&] { return parse_config(*text); });
}

KelmConfig load_config(const fs::path& schema_tree) {
    // Example: schema tree "db/schema" reads "db/kelm.toml"; a bare "schema" reads "kelm.toml" in
    // the working directory.
    return read_config_file(beside_schema_tree(schema_tree, "kelm.toml"));
}

}  // namespace kelm
