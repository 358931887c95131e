/*
 * Checks, before any work starts, that each helper program starts and answers `--version`, and
 * turns a failed start's errno into a short reason for the error message. check_tools runs the
 * requirements one after another through run_captured and keeps the first output line of each one
 * that succeeded. It gathers every failure so that one error names them all.
 */
#include "tools/helper_tools.hpp"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "model/error.hpp"
#include "tools/run_tool.hpp"

namespace kelm {

// Errno values not listed here, 0 among them, come out as "Uncategorized".
std::string start_failure_reason(int errnum) {
    switch (errnum) {
        case ENOENT: return "not found on PATH";
        case EACCES:
        case EPERM: return "not executable";
        case ENOTDIR: return "NotADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case ETXTBSY: return "ExecutableFileBusy";
        case ENOMEM: return "OutOfMemory";
        case EINTR: return "Interrupted";
        default: return "Uncategorized";
    }
}

namespace {

// The first line of the output, without a carriage return before its line
// feed, trimmed at both ends; no output at all gives no version.
std::optional<std::string> version_line(const std::string& out) {
    // An empty output gives no version, while output whose first line holds only blanks gives an
    // empty string: "  tool build\r\nmore" yields "tool build".
    if (out.empty()) return std::nullopt;
    std::string text = lossy_utf8(out);
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::string();
    auto last = line.find_last_not_of(blanks);
    return std::string(line.substr(first, last - first + 1));
}

}  // namespace

// The passing tools come back only when none failed, in the order of `requirements`; a program
// that started but exited non-zero or was ended by a signal counts as failed.
std::vector<ResolvedTool> check_tools(const std::vector<ToolRequirement>& requirements) {
    std::vector<ResolvedTool> resolved;
    std::vector<std::string> failures;
    for (const auto& req : requirements) {
        Command command{std::filesystem::path(req.program)};
        command.arg("--version");
        ChildRun run = run_captured(command);
        std::string reason;
        if (!run.started()) {
            reason = start_failure_reason(run.start_error);
        } else if (!run.succeeded()) {
            reason = fmt::format("`--version` exited {}", exit_status_text(run.wait_status));
        } else {
            resolved.push_back(ResolvedTool{req.program, version_line(run.out), req.label});
            continue;
        }
        failures.push_back(fmt::format("  {} ({}) \u2014 {}", lossy_utf8(req.program), req.label, reason));
    }
    if (!failures.empty()) {
        throw Error(fmt::format(
            "{} required tool(s) could not be run:\n{}\nInstall them and re-run; kelm resolves each from PATH unless "
            "kelm.toml overrides its path.",
            failures.size(), fmt::join(failures, "\n")));
    }
    return resolved;
}

}  // namespace kelm
