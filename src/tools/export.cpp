#include "tools/export.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "compare/comparison.hpp"
#include "model/bookkeeping_schema.hpp"
#include "model/environment.hpp"
#include "model/error.hpp"
#include "model/leftovers.hpp"
#include "model/tree.hpp"
#include "tools/interrupts.hpp"
#include "tools/run_tool.hpp"

namespace kelm {
namespace {

// A fresh, uniquely named directory in TMPDIR (else /tmp), removed with its
// contents when released, also when the program is interrupted meanwhile; a
// failure to remove is ignored.
class TempExportDir {
public:
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    // Declared first: destroyed last, after the directory is gone.
    InterruptGuard guard_;
    // Named after this process, so that a later run removes it should this
    // one be killed before it does.
    MarkedTempDir dir_{"kelm-export", "creating temp dir for actual-state export"};
};

}  // namespace

void push_flag(std::vector<std::string>& args, std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
}

std::vector<std::string> connection_args(const DatabaseArguments& d) {
    std::vector<std::string> args;
    if (d.database) push_flag(args, "-d", *d.database);
    if (d.user) push_flag(args, "-U", *d.user);
    if (d.host) push_flag(args, "-h", *d.host);
    if (d.port) push_flag(args, "-p", std::to_string(*d.port));
    if (d.sslmode) push_flag(args, "--sslmode", *d.sslmode);
    if (d.sslcert) push_flag(args, "--sslcert", lossy_utf8(*d.sslcert));
    if (d.sslkey) push_flag(args, "--sslkey", lossy_utf8(*d.sslkey));
    if (d.sslrootcert) push_flag(args, "--sslrootcert", lossy_utf8(*d.sslrootcert));
    return args;
}

void run_exporter(const DatabaseArguments& database, const std::optional<std::filesystem::path>& exclusions,
                  const HelperTools& tools, const std::filesystem::path& output_dir) {
    Command command(tools.exporter);
    command.args = connection_args(database);
    if (exclusions) push_flag(command.args, "--exclusions", exclusions->string());
    command.arg("--filter-extension-schemas").arg(output_dir.string());
    // What the command line does not name comes from the resolved settings
    // in the environment; a password on the command line would be readable
    // by every local user through the process table, the child's environment
    // is not.
    set_pg_environment(database, command, "");
    run_tool(command, "quarl");
}

namespace {

// The exported files a formatter that works file by file need not format:
// kelm's own objects, which the export leaves out, and, given a reference,
// the files that already mean what the reference's object of the same key
// means. A file the reader would not take, or whose key either side holds
// more than once, is never left alone for meaning the same; nor is one that
// cannot be read (the reader reports it after formatting).
std::function<bool(const std::filesystem::path&)> files_to_leave_alone(const std::filesystem::path& dir,
                                                                       const ObjectSet* reference) {
    std::vector<TreeFile> files;
    try {
        walk_schema_tree(dir, files);
    } catch (const std::exception&) {
        return {};
    }
    auto bookkeeping = std::make_shared<std::unordered_set<std::string>>();
    for (const TreeFile& file : files) {
        if (file.key.schema == kBookkeepingSchema) bookkeeping->insert(file.path.native());
    }
    auto counterparts = std::make_shared<std::unordered_map<std::string, const ObjectFile*>>();
    if (reference) {
        auto by_key = [](const ObjectFile& o, const ObjectKey& k) { return o.key < k; };
        auto key_by = [](const ObjectKey& k, const ObjectFile& o) { return k < o.key; };
        std::map<ObjectKey, int> exported;
        for (const TreeFile& file : files) ++exported[file.key];
        for (const TreeFile& file : files) {
            auto first = std::lower_bound(reference->begin(), reference->end(), file.key, by_key);
            if (first == reference->end() || first->key != file.key || exported[file.key] != 1) continue;
            if (std::upper_bound(first, reference->end(), file.key, key_by) - first != 1) continue;
            counterparts->emplace(file.path.native(), &*first);
        }
    }
    return [bookkeeping, counterparts](const std::filesystem::path& file) {
        if (bookkeeping->contains(file.native())) return true;
        auto it = counterparts->find(file.native());
        if (it == counterparts->end()) return false;
        try {
            const ObjectFile& wanted = *it->second;
            return same_definition(wanted.key.kind, wanted.text, read_object_file(file));
        } catch (const std::exception&) {
            return false;
        }
    };
}

}  // namespace

ObjectSet export_actual_state(const DatabaseArguments& database,
                              const std::optional<std::filesystem::path>& exclusions, const HelperTools& tools,
                              const std::function<const ObjectSet*()>& compared_with) {
    throw_if_interrupted();
    TempExportDir dir;
    run_exporter(database, exclusions, tools, dir.path());
    if (tools.formatter->formats_file_by_file()) {
        // Waiting for the set is only worth it when it can spare formatting.
        const ObjectSet* reference = compared_with ? compared_with() : nullptr;
        tools.formatter->format_dir_except(dir.path(), files_to_leave_alone(dir.path(), reference));
    } else {
        tools.formatter->format_dir(dir.path());
    }
    ObjectSet live = read_schema_tree(dir.path());
    drop_bookkeeping_objects(live);
    // An interrupt between two helper programs ended none of them.
    throw_if_interrupted();
    return live;
}

}  // namespace kelm
