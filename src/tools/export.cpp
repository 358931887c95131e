#include "tools/export.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "model/error.hpp"
#include "model/tree.hpp"
#include "tools/run_tool.hpp"

namespace kelm {
namespace {

// A fresh, uniquely named directory in TMPDIR (else /tmp), removed with its
// contents when released; a failure to remove is ignored.
class TempExportDir {
public:
    TempExportDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path base = (tmp && *tmp) ? tmp : "/tmp";
        std::string pattern = (base / "kelm-export.XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            int err = errno;
            throw os_error(err).add_context("creating temp dir for actual-state export");
        }
        path_ = pattern;
    }
    ~TempExportDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempExportDir(const TempExportDir&) = delete;
    TempExportDir& operator=(const TempExportDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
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
    // A password on the command line is readable by every local user through
    // the process table; the child's environment is not.
    if (database.password) command.set_env("PGPASSWORD", *database.password);
    run_tool(command, "quarl");
}

ObjectSet export_actual_state(const DatabaseArguments& database,
                              const std::optional<std::filesystem::path>& exclusions, const HelperTools& tools) {
    TempExportDir dir;
    run_exporter(database, exclusions, tools, dir.path());
    tools.formatter->format_dir(dir.path());
    return read_schema_tree(dir.path());
}

}  // namespace kelm
