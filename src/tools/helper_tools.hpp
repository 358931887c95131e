#pragma once
// The helper programs of one run and the `--version` preflight that checks
// them all before any work starts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/formatter.hpp"

namespace kelm {

struct HelperTools {
    // Always the bare name, so it is searched on PATH.
    std::filesystem::path exporter = "quarl";
    std::unique_ptr<SqlFormatter> formatter;
};

struct ToolRequirement {
    std::string program;
    std::string label;  // "schema export", "formatter", "test runner"
};

struct ResolvedTool {
    std::string program;
    std::optional<std::string> version;  // first line of `--version` output, trimmed
    std::string label;
};

// Runs every program with "--version" and reports all that could not be run
// or failed in one error; the passing ones come back in order.
std::vector<ResolvedTool> check_tools(const std::vector<ToolRequirement>& requirements);

// The reason a program could not be started, by the start error's errno.
std::string start_failure_reason(int errnum);

}  // namespace kelm
