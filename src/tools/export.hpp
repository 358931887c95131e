#pragma once
// Acquiring the live state: the exporter writes the database as a schema tree
// into a fresh temporary directory, the configured formatter brings it into
// the repository's normal form, and the same reader that reads the repository
// reads it, so both sides are compared in one form.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database_arguments.hpp"
#include "model/object.hpp"
#include "tools/helper_tools.hpp"

namespace kelm {

// Runs the exporter, the formatter and the reader in a temporary directory
// that is removed on every path, and leaves out kelm's own bookkeeping
// objects (a formatter that works file by file is not given them). Fails at
// once when an interrupt is pending.
//
// Only compared: a formatter that works file by file may leave alone the
// exported files that already mean what the object of the same key means in
// the set `compared_with` gives (asked once the exporter has run, and only
// for such a formatter); their texts stay as exported. The comparison finds them the same
// either way, so this is only for runs that compare and never keep, show or
// plan from the live texts of unchanged objects.
ObjectSet export_actual_state(const DatabaseArguments& database,
                              const std::optional<std::filesystem::path>& exclusions, const HelperTools& tools,
                              const std::function<const ObjectSet*()>& compared_with = {});

// While one of these exists (on any thread), SIGINT and SIGTERM do not end
// the program at once: the signal is noted and the running helper programs
// are ended, which makes the work under way fail. The run then unwinds,
// removing what it made (export directories, scratch databases), and main
// raises the signal again with the disposition the program had, so it still
// ends as the signal asked. Every export holds one.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Raises a noted interrupt again; main calls it once the run has unwound.
void raise_pending_signal();

// Fails with "interrupted" once an interrupt is noted: an export fails so
// when one came while it ran, and a failure that a run would get past (the
// scratch comparison's) is not got past then.
void throw_if_interrupted();

// The exporter alone, into `output_dir` (which exists and is empty).
void run_exporter(const DatabaseArguments& database, const std::optional<std::filesystem::path>& exclusions,
                  const HelperTools& tools, const std::filesystem::path& output_dir);

// The exporter's connection flags, only for the fields that were given. The
// password is not among them: it travels as PGPASSWORD in the exporter's
// environment (see run_exporter), out of reach of the process table.
std::vector<std::string> connection_args(const DatabaseArguments& database);

void push_flag(std::vector<std::string>& args, std::string flag, std::string value);

}  // namespace kelm
