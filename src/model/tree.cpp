#include "model/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/error.hpp"
#include "model/parallel.hpp"
#include "model/text.hpp"

namespace kelm {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

Error non_utf8_path(const fs::path& p) { return Error(fmt::format("non-UTF-8 path {}", shown(p))); }

// Metadata with symbolic links followed. An entry whose metadata cannot be
// read (a dangling or looping link) is neither a directory nor a regular
// file, and keeps the error: where such an entry may hold an object, reading
// the tree fails on it rather than take the object as absent (and drop it).
struct EntryType {
    bool directory = false;
    bool regular = false;
    int unreadable = 0;  // the errno of a failed stat
};

EntryType entry_type(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return {false, false, errno};
    return {S_ISDIR(st.st_mode), S_ISREG(st.st_mode), 0};
}

Error unreadable_entry(const fs::path& p, int error) {
    return os_error(error).add_context(fmt::format("reading {}", shown(p)));
}

void fail_if_unreadable(const fs::path& p, const EntryType& type) {
    if (type.unreadable) throw unreadable_entry(p, type.unreadable);
}

struct DirEntry {
    fs::path path;
    EntryType type;
};

// A directory's entries in bytewise name order, with their types: from the
// listing itself where the file system gives them (a tree of tens of
// thousands of files is then walked without a stat per file), else, and for
// symbolic links, which are followed, from stat.
std::vector<DirEntry> read_sorted_entries(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int err = errno;
        throw os_error(err).add_context(fmt::format("reading directory {}", shown(dir)));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<std::pair<std::string, unsigned char>> names;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(d);
        if (!ent) {
            if (errno != 0) throw os_error(errno);
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name, ent->d_type);
    }
    // Same parent for all, so path order is the bytewise order of the names
    // (std::string compares as unsigned bytes).
    std::sort(names.begin(), names.end());
    std::vector<DirEntry> entries;
    entries.reserve(names.size());
    for (const auto& [name, type] : names) {
        fs::path path = dir / name;
        EntryType known;
        if (type == DT_DIR) {
            known.directory = true;
        } else if (type == DT_REG) {
            known.regular = true;
        } else {
            known = entry_type(path);
        }
        entries.push_back(DirEntry{std::move(path), known});
    }
    return entries;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file as UTF-8 text, or the os error. `buffer` is reused from file
// to file, so reading a large tree costs no allocation per file beyond the
// normalised text.
std::string_view read_utf8_file(const fs::path& p, std::string& buffer) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw os_error(errno);
    if (buffer.size() < 16384) buffer.resize(16384);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    std::string_view content(buffer.data(), used);
    if (!is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
    return content;
}

std::string read_definition(const fs::path& p, std::string& buffer) {
    return with_context([&] { return fmt::format("reading {}", shown(p)); }, [&] {
        // A byte order mark some editors write first is no part of the SQL.
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        std::string_view text = read_utf8_file(p, buffer);
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        return normalize_definition_text(text);
    });
}

std::optional<ObjectKind> kind_of_directory(std::string_view name) {
    for (ObjectKind kind : all_object_kinds()) {
        if (auto dir = kind_directory(kind); dir && *dir == name) return kind;
    }
    return std::nullopt;
}

std::optional<ObjectKind> kind_of_file(std::string_view name) {
    for (ObjectKind kind : all_object_kinds()) {
        if (auto file = kind_file(kind); file && *file == name) return kind;
    }
    return std::nullopt;
}

// Splits a file name into stem and extension the usual way: the extension
// follows the last dot, unless that dot is the name's first character (".sql"
// has none).
struct StemAndExtension {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

StemAndExtension split_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

void read_kind_directory(const fs::path& dir, const std::string& schema, ObjectKind kind,
                         std::vector<TreeFile>& out) {
    for (const auto& [entry, type] : read_sorted_entries(dir)) {
        // Entries of a listing always have a last component.
        const std::string& native = entry.native();
        std::string_view file_name = native;
        file_name.remove_prefix(native.rfind('/') + 1);
        auto [stem, extension] = split_extension(file_name);
        if (!extension || *extension != "sql") continue;
        fail_if_unreadable(entry, type);
        if (!type.regular) continue;
        if (!is_valid_utf8(stem)) throw non_utf8_path(entry);
        out.push_back(TreeFile{object_key(schema, kind, stem), entry});
    }
}

Error unknown_kind_directory(const fs::path& p) {
    std::string valid;
    for (ObjectKind kind : all_object_kinds()) {
        if (auto dir = kind_directory(kind)) valid += (valid.empty() ? "" : ", ") + std::string(*dir);
    }
    return Error(fmt::format("{} is not a kind directory (valid names: {})", shown(p), valid));
}

// Whether `dir` holds what a schema directory holds: a kind directory or a
// per-schema file.
bool holds_schema_contents(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (kind_of_directory(name) || kind_of_file(name)) return true;
    }
    return false;
}

void read_schema_directory(const fs::path& root, const fs::path& dir, const std::string& schema,
                           std::vector<TreeFile>& out) {
    for (const auto& [entry, type] : read_sorted_entries(dir)) {
        const std::string name = utf8_file_name(entry);
        fail_if_unreadable(entry, type);
        if (type.directory) {
            auto kind = kind_of_directory(name);
            // Given the directory above a schema tree, its schemas look like
            // misspelled kind directories: say what it is.
            if (!kind && holds_schema_contents(entry)) {
                throw Error(fmt::format("{} is not a schema tree but holds one in {}: pass that directory instead",
                                        shown(root), shown(dir)));
            }
            // Skipping a misspelled kind directory would make every object in
            // it look dropped, and apply would drop it from the database.
            if (!kind) throw unknown_kind_directory(entry);
            read_kind_directory(entry, schema, *kind, out);
        } else if (auto kind = kind_of_file(name)) {
            out.push_back(TreeFile{object_key(schema, *kind, ""), entry});
        }
    }
}

bool is_statement_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end (exclusive) of a "--" comment starting at `i`: after its line feed.
std::size_t line_comment_end(std::string_view t, std::size_t i) {
    auto lf = t.find('\n', i + 2);
    return lf == std::string_view::npos ? t.size() : lf + 1;
}

// The end (exclusive) of a "/*" comment starting at `i`, nesting included.
std::size_t block_comment_end(std::string_view t, std::size_t i) {
    std::size_t depth = 1;
    std::size_t j = i + 2;
    while (j < t.size()) {
        if (t[j] == '/' && j + 1 < t.size() && t[j + 1] == '*') {
            ++depth;
            j += 2;
        } else if (t[j] == '*' && j + 1 < t.size() && t[j + 1] == '/') {
            j += 2;
            if (--depth == 0) return j;
        } else {
            ++j;
        }
    }
    return t.size();
}

// The end (exclusive) of a single-quoted literal starting at `i`; a doubled
// quote stays inside, backslashes are plain characters.
std::size_t literal_end(std::string_view t, std::size_t i) {
    std::size_t j = i + 1;
    for (;;) {
        auto q = t.find('\'', j);
        if (q == std::string_view::npos) return t.size();
        if (q + 1 < t.size() && t[q + 1] == '\'') {
            j = q + 2;
            continue;
        }
        return q + 1;
    }
}

// The end (exclusive) of a dollar-quoted string starting at `i`, or nothing
// when the "$" does not open one that is closed.
std::optional<std::size_t> dollar_quote_end(std::string_view t, std::size_t i) {
    auto second = t.find('$', i + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view tag = t.substr(i + 1, second - i - 1);
    if (!std::all_of(tag.begin(), tag.end(), is_tag_char)) return std::nullopt;
    std::string_view delimiter = t.substr(i, second - i + 1);
    auto close = t.find(delimiter, second + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return close + delimiter.size();
}

}  // namespace

std::vector<fs::path> read_sorted_dir(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (auto& entry : read_sorted_entries(dir)) paths.push_back(std::move(entry.path));
    return paths;
}

fs::file_type followed_file_type(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) throw unreadable_entry(path, ec.value());
    return status.type();
}

std::string utf8_file_name(const fs::path& path) {
    std::string_view s = path.native();
    // Trailing separators and "." components do not name anything.
    for (;;) {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(1);
            continue;
        }
        break;
    }
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) throw non_utf8_path(path);
    return std::string(last);
}

void walk_schema_tree(const fs::path& root, std::vector<TreeFile>& out) {
    const auto entries = with_context([&] { return fmt::format("reading schema tree root {}", shown(root)); },
                                      [&] { return read_sorted_entries(root); });
    for (const auto& [entry, type] : entries) {
        fail_if_unreadable(entry, type);
        if (!type.directory) continue;
        const std::string schema = utf8_file_name(entry);
        read_schema_directory(root, entry, schema, out);
    }
}

std::string read_object_file(const fs::path& path) {
    thread_local std::string buffer;
    return read_definition(path, buffer);
}

ObjectSet read_schema_tree(const fs::path& root) {
    // The walk lists the directories; the files it finds are read afterwards
    // on several threads. The first failure in walk order is still the one
    // reported: a failing walk stops there, and is reported only when none of
    // the files found before it fails to read.
    std::vector<TreeFile> pending;
    std::exception_ptr walk_error;
    try {
        walk_schema_tree(root, pending);
    } catch (...) {
        walk_error = std::current_exception();
    }
    ObjectSet objects(pending.size());
    for_each_index_in_parallel(pending.size(), [&](std::size_t i) {
        objects[i] = ObjectFile{std::move(pending[i].key), read_object_file(pending[i].path)};
    });
    if (walk_error) std::rethrow_exception(walk_error);
    sort_object_set(objects);
    return objects;
}

namespace {

// The stretches of quoted literals ('...', E'...' with its backslash escapes),
// dollar-quoted bodies and quoted names that hold a line feed: the blanks and
// carriage return before a line end inside one belong to its value (a
// routine's body is run as it is stored). Comments are skipped over.
std::vector<std::pair<std::size_t, std::size_t>> multi_line_quotes(std::string_view t) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (t.find('\n') == std::string_view::npos) return out;
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (c == '-' && i + 1 < n && t[i + 1] == '-') {
            const auto lf = t.find('\n', i);
            i = lf == std::string_view::npos ? n : lf;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            const auto close = t.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else if (c == '$' && (i == 0 || !is_tag_char(t[i - 1]))) {
            const auto end = dollar_quote_end(t, i);
            if (end && t.substr(i, *end - i).find('\n') != std::string_view::npos) out.emplace_back(i, *end);
            i = end ? *end : i + 1;
        } else if (c == '\'' || c == '"') {
            std::size_t end;
            const bool escapes = c == '\'' && i > 0 && (t[i - 1] == 'E' || t[i - 1] == 'e') &&
                                 (i < 2 || !is_tag_char(t[i - 2]));
            if (escapes) {
                end = i + 1;
                while (end < n && !(t[end] == '\'' && !(end + 1 < n && t[end + 1] == '\''))) {
                    end += (t[end] == '\\' || t[end] == '\'') ? 2 : 1;
                }
                end = std::min(n, end + 1);
            } else if (c == '\'') {
                end = literal_end(t, i);
            } else {
                end = i + 1;
                for (;;) {
                    const auto q = t.find('"', end);
                    if (q == std::string_view::npos) {
                        end = n;
                        break;
                    }
                    if (q + 1 < n && t[q + 1] == '"') {
                        end = q + 2;
                        continue;
                    }
                    end = q + 1;
                    break;
                }
            }
            if (t.substr(i, end - i).find('\n') != std::string_view::npos) out.emplace_back(i, end);
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string normalize_definition_text(std::string_view text) {
    const auto quoted = multi_line_quotes(text);
    std::size_t next_quote = 0;
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        while (next_quote < quoted.size() && quoted[next_quote].second <= end) ++next_quote;
        if (lf != std::string_view::npos && next_quote < quoted.size() && quoted[next_quote].first < lf) {
            // Inside a quoted value: the line is kept as it is.
            out += text.substr(pos, end - pos);
            out += '\n';
            pos = lf + 1;
            continue;
        }
        // A "\r" before the line feed is white space and goes with the trim.
        out += trim_white_space_end(text.substr(pos, end - pos));
        out += '\n';
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
    return out;
}

std::string to_create_or_replace(ObjectKind kind, std::string_view t) {
    if (kind != ObjectKind::Function && kind != ObjectKind::Procedure && kind != ObjectKind::View &&
        kind != ObjectKind::Trigger) {
        return std::string(t);
    }
    static constexpr std::string_view kCreateOrReplace = "create or replace ";
    // The end of `words` at `at`, each in any case and followed by blanks
    // (a hand-written file writes CREATE VIEW, or "create" and a tab); none
    // when they are not there.
    auto words_end = [&](std::size_t at, std::initializer_list<std::string_view> words) -> std::optional<std::size_t> {
        for (const std::string_view word : words) {
            if (at + word.size() >= t.size() || fold_ascii_case(t.substr(at, word.size())) != word) return std::nullopt;
            at += word.size();
            if (!is_statement_blank(t[at])) return std::nullopt;
            while (at < t.size() && is_statement_blank(t[at])) ++at;
        }
        return at;
    };
    std::string out;
    out.reserve(t.size() + 7);
    bool at_start = true;
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto copy_to = [&](std::size_t end) {
        out.append(t.substr(i, end - i));
        i = end;
    };
    while (i < n) {
        const char c = t[i];
        const bool two_dashes = c == '-' && i + 1 < n && t[i + 1] == '-';
        const bool comment_open = c == '/' && i + 1 < n && t[i + 1] == '*';
        if (at_start) {
            if (const auto end = words_end(i, {"create", "or", "replace"})) {
                copy_to(*end);
                at_start = false;
                continue;
            }
            if (const auto end = words_end(i, {"create"})) {
                out.append(kCreateOrReplace);
                i = *end;
                at_start = false;
                continue;
            }
            if (is_statement_blank(c)) {
                copy_to(i + 1);
                continue;
            }
            if (two_dashes) {
                copy_to(line_comment_end(t, i));
                continue;
            }
            if (comment_open) {
                copy_to(block_comment_end(t, i));
                continue;
            }
            at_start = false;
        }
        if (c == '\'') {
            copy_to(literal_end(t, i));
        } else if (c == '$') {
            auto end = dollar_quote_end(t, i);
            copy_to(end ? *end : i + 1);
        } else if (two_dashes) {
            copy_to(line_comment_end(t, i));
        } else if (comment_open) {
            copy_to(block_comment_end(t, i));
        } else if (c == ';') {
            copy_to(i + 1);
            at_start = true;
        } else {
            // Bytes of a multi-byte character are never special, so copying
            // byte by byte keeps every character whole.
            copy_to(i + 1);
        }
    }
    return out;
}

}  // namespace kelm
