#include <csignal>
#include <cstdio>

#include "main/cli.hpp"
#include "model/error.hpp"

int main(int argc, char** argv) {
    // Writing into a closed pipe (a pager that quit) ends the process quietly.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        return kelm::run_cli(argc, argv);
    } catch (const kelm::Error& e) {
        std::fprintf(stderr, "error: %s\n", e.message().c_str());
        return 1;
    }
}
