#pragma once
// The command-line definition. One table of argument records drives parsing,
// the help screens and the manual page, so none of them can drift from what
// the program accepts.

#include <memory>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "deploy/records.hpp"
#include "verbs/arguments.hpp"

namespace kelm {

inline constexpr const char* kLongName = "kelmward";
// The version the bookkeeping records carry is the one the program reports.
inline constexpr std::string_view kVersionText = kToolVersion;

// The whole command: the root "kelmward" with its seven verbs in order.
std::unique_ptr<CLI::App> build_command();

// Reads a parsed command into the records. A field the definition declares
// but the parse result lacks is a usage error (an internal mismatch).
Cli read_cli(const CLI::App& app);

// Renders the manual page in roff from the command definition.
void render_man_page(const CLI::App& app, std::ostream& out);

// "kelmward diff": the command's name under its parents.
std::string command_path(const CLI::App& app);

// The help screen of one command (not of the subcommand it selected).
std::string help_text(const CLI::App& app);

// A usage error formatted against `app` (its usage line included), written to
// standard error; the caller exits with status 2.
void print_usage_error(const CLI::App& app, const std::string& message);

// The verb (or `help`) named `name` under `app`, whether parsed or not.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& name);

// Parses `argc`/`argv` with `app`. Help and version print on standard output
// and end the process with status 0; usage errors print on standard error and
// end it with status 2.
void parse_or_exit(CLI::App& app, int argc, char** argv);

}  // namespace kelm
