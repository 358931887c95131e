/*
 * Holds the export as files keyed by relative path, each gathering fragments from add() calls,
 * which skip excluded objects. write() renders each file's fragments (sorted, deduplicated,
 * lower-cased) and writes them below root, after creating the schema and kind directories. Files
 * are written in parallel and the error of the earliest failing path is rethrown. The map is
 * ordered, so every pass over files_ goes in path order.
 */
#include "tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "model/parallel.hpp"
#include "pg.hpp"
#include "sql_text.hpp"

namespace quarl {

namespace {

// A name becomes one path component: it must not be able to leave its
// directory or name another one.
void check_component(const std::string& what, const std::string& name) {
    // A name such as "a/b" or ".." would otherwise reach another directory, and a NUL would cut
    // the path short when it is passed to the OS.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw Failure(fmt::format("cannot export {} \"{}\": the name cannot be written as a file name", what, name));
    }
}

std::string relative_path(const std::string& schema, ObjectKind kind, const std::string& name) {
    check_component("schema", schema);
    // Kinds with a single file per schema ignore the object name, so every object of that kind
    // shares schema/file. Only the other kinds, written as schema/directory/name.sql, need the
    // name checked.
    if (auto file = kelm::kind_file(kind)) return schema + "/" + std::string(*file);
    check_component(std::string(kelm::object_kind_name(kind)), name);
    return schema + "/" + std::string(*kelm::kind_directory(kind)) + "/" + name + ".sql";
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

bool Tree::excluded(const std::string& schema, ObjectKind kind, const std::string& name) const {
    return object_excluded(exclusions_, schema, kind, name);
}

void Tree::add(const std::string& schema, ObjectKind kind, const std::string& name, std::string sort_key, std::string text,
               std::vector<unsigned> roles) {
    if (excluded(schema, kind, name)) return;
    std::string path = relative_path(schema, kind, name);
    // The first fragment for a path creates the file and records its identity. Later fragments,
    // even from another object that maps to the same path, are only appended.
    auto [it, inserted] = files_.try_emplace(std::move(path));
    if (inserted) {
        it->second.schema = schema;
        it->second.kind = kind;
        it->second.name = name;
    }
    it->second.fragments.push_back({std::move(sort_key), std::move(text), std::move(roles)});
}

void Tree::drop_schema(const std::string& schema) {
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->second.schema == schema) {
            // erase returns the next iterator, which keeps the loop valid while it removes
            // entries.
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
}

std::map<std::string, std::set<ObjectKind>> Tree::schema_contents() const {
    std::map<std::string, std::set<ObjectKind>> out;
    for (const auto& [path, f] : files_) out[f.schema].insert(f.kind);
    return out;
}

std::set<unsigned> Tree::referenced_roles() const {
    std::set<unsigned> out;
    for (const auto& [path, f] : files_) {
        for (const auto& frag : f.fragments) out.insert(frag.roles.begin(), frag.roles.end());
    }
    return out;
}

std::string render_file(std::vector<Fragment> fragments, bool statement_list) {
    // By key, then by text, so that not even equal keys leave the order to
    // the catalog.
    std::sort(fragments.begin(), fragments.end(), [](const Fragment& a, const Fragment& b) {
        return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.text < b.text;
    });
    // The same statement twice (a membership granted by two grantors) is
    // written once.
    fragments.erase(std::unique(fragments.begin(), fragments.end(),
                                [](const Fragment& a, const Fragment& b) {
                                    // std::unique removes only adjacent duplicates, which the sort
                                    // above guarantees. Roles are not compared, since they never
                                    // reach the text.
                                    return a.sort_key == b.sort_key && a.text == b.text;
                                }),
                    fragments.end());
    std::string text;
    for (const auto& f : fragments) {
        // Two fragments "a" and "b" give "a\n\nb\n", or "a\nb\n" for a statement list.
        if (!text.empty() && !statement_list) text += "\n";
        text += rtrim(f.text);
        text += "\n";
    }
    return normalize_text(lower_sql_words(text));
}

void Tree::write(const std::filesystem::path& root) const {
    std::set<std::string> made;
    auto make_dir = [&](const std::string& rel) {
        // Each directory is tried once. EEXIST is accepted, so a directory already below root is
        // not an error.
        if (!made.insert(rel).second) return;
        std::string full = (root / rel).string();
        if (::mkdir(full.c_str(), 0777) != 0 && errno != EEXIST) {
            throw Failure(fmt::format("creating directory {}: {}", full, os_error(errno)));
        }
    };
    std::vector<std::pair<const std::string*, const TreeFile*>> files;
    files.reserve(files_.size());
    for (const auto& [rel, file] : files_) {
        // rel is "schema/file" or "schema/dir/name.sql". The first slash gives the schema
        // directory, and a different last slash gives the kind directory, made after its parent.
        size_t slash = rel.find('/');
        make_dir(rel.substr(0, slash));
        size_t last = rel.rfind('/');
        if (last != slash) make_dir(rel.substr(0, last));
        files.emplace_back(&rel, &file);
    }
    auto write_file = [&](std::size_t i) {
        const std::string& rel = *files[i].first;
        const TreeFile& file = *files[i].second;
        bool statement_list = file.kind == ObjectKind::RoleMemberships || file.kind == ObjectKind::DefaultPrivileges ||
                              file.kind == ObjectKind::Settings;
        std::string text = render_file(file.fragments, statement_list);
        std::string full = (root / rel).string();
        // O_EXCL makes an existing file a failure rather than something to overwrite.
        int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) throw Failure(fmt::format("writing {}: {}", full, os_error(errno)));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved before close, which may change it.
                int err = errno;
                ::close(fd);
                throw Failure(fmt::format("writing {}: {}", full, os_error(err)));
            }
            done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0) throw Failure(fmt::format("writing {}: {}", full, os_error(errno)));
    };
    // Rendering (a scan of each text) and writing are independent per file:
    // done on every core, the first failure in path order reported. Threads
    // creating files in one directory at once wait on each other in the
    // kernel, so each thread takes a run of files of one directory, and the
    // runs are dealt out a directory at a time.
    constexpr std::size_t run_length = 64;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> runs_by_directory;
    for (std::size_t start = 0; start < files.size();) {
        const std::string& first = *files[start].first;
        // Every path has a slash. dir keeps the trailing slash, so "s/tables/t.sql" gives
        // "s/tables/". Only files directly in that directory extend the stretch.
        const std::string_view dir(first.data(), first.rfind('/') + 1);
        std::size_t end = start + 1;
        while (end < files.size() && files[end].first->starts_with(dir) &&
               files[end].first->find('/', dir.size()) == std::string::npos) {
            ++end;
        }
        auto& runs = runs_by_directory.emplace_back();
        // A stretch of 150 files gives the runs [0,64), [64,128) and [128,150).
        for (std::size_t at = start; at < end; at += run_length) runs.emplace_back(at, std::min(end, at + run_length));
        start = end;
    }
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // Round r takes the r-th run of each stretch, so consecutive runs mostly belong to different
    // directories. The loop stops at the first round that adds nothing.
    for (std::size_t round = 0;; ++round) {
        const std::size_t before = runs.size();
        for (const auto& dir_runs : runs_by_directory) {
            if (round < dir_runs.size()) runs.push_back(dir_runs[round]);
        }
        if (runs.size() == before) break;
    }
    // One slot per file: every file is still attempted, and the rethrow below picks the lowest
    // path, whichever thread failed first.
    std::vector<std::exception_ptr> errors(files.size());
    kelm::for_each_index_in_parallel(runs.size(), [&](std::size_t r) {
        for (std::size_t i = runs[r].first; i < runs[r].second; ++i) {
            try {
                write_file(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    });
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace quarl
