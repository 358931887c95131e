#include "main/cli.hpp"

namespace kelm {
int run_cli(int, char**) { return 0; }
}  // namespace kelm
