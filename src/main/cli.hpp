#pragma once

namespace kelm {
// Parses the command line, prints the manual page or runs the chosen verb's
// handler, and returns the exit status. Usage errors, help and version end
// the process inside (statuses 2, 0, 0).
int run_cli(int argc, char** argv);
}  // namespace kelm
