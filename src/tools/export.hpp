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
// once when an interrupt is pending (tools/interrupts).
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

// The exporter alone, into `output_dir` (which exists and is empty).
void run_exporter(const DatabaseArguments& database, const std::optional<std::filesystem::path>& exclusions,
                  const HelperTools& tools, const std::filesystem::path& output_dir);

// The exporter's connection flags, only for the fields that were given. The
// password is not among them: it travels as PGPASSWORD in the exporter's
// environment (see run_exporter), out of reach of the process table.
std::vector<std::string> connection_args(const DatabaseArguments& database);

void push_flag(std::vector<std::string>& args, std::string flag, std::string value);

}  // namespace kelm
