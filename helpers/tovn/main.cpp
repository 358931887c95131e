// tovn -d DIR: brings every .sql file under DIR into one normal form, in place.
// Exit status: 0 when every file was formatted, 1 when a file or directory
// could not be read, scanned or written (each named on standard error; the
// other files are still formatted), 2 for a usage error.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "scan.hpp"
#include "tree.hpp"

namespace {

constexpr std::string_view usage_text =
    "usage: tovn -d DIR\n"
    "       tovn --version\n"
    "\n"
    "Rewrites every .sql file under DIR in place: keywords and unquoted\n"
    "identifiers in lower case, \"\\n\" line ends, no trailing blanks, one final\n"
    "newline. Literals, quoted identifiers and comments keep their text.\n";

int usage_error(const std::string& message) {
    fmt::print(stderr, "tovn: {}\n{}", message, usage_text);
    return 2;
}

int run(int argc, char** argv) {
    std::optional<std::string> dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            fmt::print("tovn {}\n", TOVN_VERSION);
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            fmt::print("{}", usage_text);
            return 0;
        }
        if (arg == "-d") {
            if (i + 1 >= argc) {
                return usage_error("-d needs a directory");
            }
            if (dir) {
                return usage_error("-d given more than once");
            }
            dir = argv[++i];
        } else {
            return usage_error(fmt::format("unexpected argument '{}'", arg));
        }
    }
    if (!dir) {
        return usage_error("-d DIR is required");
    }
    std::size_t failures =
        kelm::tovn::format_tree(*dir, [](const std::string& line) { fmt::print(stderr, "tovn: {}\n", line); });
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    kelm::release_scanner();
    if (std::fflush(stdout) != 0 && status == 0) {
        status = 1;
    }
    return status;
}
