#include <csignal>
#include <cstdio>

#include "main/cli.hpp"
#include "model/error.hpp"
#include "tools/interrupts.hpp"

int main(int argc, char** argv) {
    // Writing into a closed pipe (a pager that quit) ends the process quietly.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        const int status = kelm::run_cli(argc, argv);
        kelm::raise_pending_signal();
        return status;
    } catch (const kelm::Error& e) {
        // Interrupted: end by the signal rather than by the failure it caused.
        kelm::raise_pending_signal();
        std::fprintf(stderr, "error: %s\n", e.message().c_str());
        return 1;
    }
}
