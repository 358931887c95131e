// vyt: a small SQL test runner. See README.md for the command line, the test
// file format and the report.

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "assertions.hpp"
#include "suite.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vyt [--search-path PATH] [-j N] [--seed N] [--json] [-v...] ROOT...\n"
    "       vyt install\n"
    "       vyt --version\n";

// Thrown for bad command lines; main catches it apart from other exceptions so the usage text
// follows the message, and both cases exit with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts only a whole number: "12" gives 12, while "", "12x", "-1" for an unsigned type and
// values past the range of T all throw UsageError naming the flag.
template <class T>
T parse_number(const std::string& flag, const std::string& text) {
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw UsageError(fmt::format("{} needs a number, got '{}'", flag, text));
    return value;
}

// Connects with libpq defaults and PG* environment variables only, naming itself vyt unless the
// environment sets an application name; returns 0 or 1 as the process status.
int install() {
    const char* keys[] = {"fallback_application_name", nullptr};
    const char* values[] = {"vyt", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    int status = 0;
    if (PQstatus(conn) != CONNECTION_OK) {
        fmt::print(stderr, "vyt: connecting: {}\n", PQerrorMessage(conn));
        status = 1;
    } else {
        // Notices are dropped, such as the one "create schema if not exists" gives when the schema
        // is already there, so a repeat install prints nothing.
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        // One transaction: the assertions appear all together or not at all.
        const std::string sql = "begin;\n" + std::string(vyt::assertions_sql()) + "\ncommit;";
        PGresult* result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            fmt::print(stderr, "vyt: installing assertions: {}\n", PQerrorMessage(conn));
            status = 1;
        }
        PQclear(result);
    }
    // PQfinish runs even after a failed connect, since libpq returns a connection object to free
    // either way.
    PQfinish(conn);
    return status;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // These three are recognised only as the sole argument; "vyt install -v" treats "install" as a
    // test root instead.
    if (args.size() == 1 && args[0] == "--version") {
        fmt::print("vyt {}\n", VYT_VERSION);
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        fmt::print("{}", kUsage);
        return 0;
    }
    if (args.size() == 1 && args[0] == "install") return install();

    vyt::RunSettings settings{"test,public", 1, 0, false};
    std::optional<std::uint64_t> seed;
    std::vector<std::filesystem::path> roots;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the argument after an option; an option that ends the list is a usage error.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", arg));
            return args[++i];
        };
        if (arg == "--search-path") {
            settings.search_path = value();
        } else if (arg == "-j" || arg == "--jobs") {
            settings.jobs = parse_number<unsigned>(arg, value());
            // -j 0 is taken as one job rather than rejected.
            if (settings.jobs == 0) settings.jobs = 1;
        } else if (arg == "--seed") {
            seed = parse_number<std::uint64_t>(arg, value());
        } else if (arg == "--json") {
            settings.json = true;
        } else if (arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of('v', 1) == std::string::npos) {
            settings.verbose += static_cast<int>(arg.size() - 1);
        } else if (arg == "--") {
            // Everything after "--" is a root, even when it starts with a dash.
            roots.insert(roots.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg.starts_with("-")) {
            throw UsageError(fmt::format("unknown option {}", arg));
        } else {
            roots.emplace_back(arg);
        }
    }
    if (roots.empty()) throw UsageError("no test roots given");

    std::vector<std::filesystem::path> files = vyt::find_test_files(roots);
    // Without --seed the files keep the sorted order from find_test_files; with it the report
    // names the seed so the run can be replayed.
    if (seed) vyt::shuffle_files(files, *seed);
    const auto results = vyt::run_files(files, settings);
    if (settings.json) {
        fmt::print("{}\n", vyt::report_json(results, seed).dump(2));
    } else {
        if (seed) fmt::print("seed {}\n", *seed);
        fmt::print("{}", vyt::report_text(results, settings.verbose));
    }
    // 0 when every file passed and 1 on any failure; main returns 2 for usage and other errors.
    return vyt::all_passed(results) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        fmt::print(stderr, "vyt: {}\n{}", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        fmt::print(stderr, "vyt: {}\n", e.what());
        return 2;
    }
}
