// quarl: writes a live PostgreSQL database as a schema tree.
//
//   quarl [-d DB] [-U USER] [-h HOST] [-p PORT] [-W PASSWORD] [--sslmode MODE]
//         [--sslcert FILE] [--sslkey FILE] [--sslrootcert FILE]
//         [--exclusions FILE] [--filter-extension-schemas] OUTPUT_DIR
//
// It connects through kelm's connection layer, under kelm's rules: unset
// connection options fall back to the PG* environment variables (the password
// to PGPASSWORD), the sslmode must be one of the six known words, and no
// password file or service file is read.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exclusions.hpp"
#include "export.hpp"
#include "pg.hpp"
#include "tree.hpp"

namespace {

// Printed after every usage error on standard error, and for --help on standard output.
constexpr const char* usage_text =
    "usage: quarl [-d DBNAME] [-U USER] [-h HOST] [-p PORT] [-W PASSWORD] [--sslmode MODE]\n"
    "             [--sslcert FILE] [--sslkey FILE] [--sslrootcert FILE] [--exclusions FILE]\n"
    "             [--filter-extension-schemas] OUTPUT_DIR\n"
    "       quarl --version\n";

// Thrown only by argument parsing; main reports it with the usage text and exit status 2, apart
// from later failures, which exit 1.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each connection setting stays unset unless given, so the connection layer can fall back to the
// PG* variables for it.
struct Arguments {
    quarl::ConnectionOptions connection;
    std::optional<std::string> exclusions;
    bool filter_extension_schemas = false;
    bool version = false;
    bool help = false;
    std::optional<std::string> output;
};

// Reads the arguments in one pass: a value option takes its value from the next argument, from
// after "=" in its long form, or glued to its short form. Only after the pass are the output
// directory, port and sslmode checked, and not at all when --version or --help was given.
Arguments parse_arguments(int argc, char** argv) {
    Arguments a;
    struct ValueFlag {
        const char* short_name;
        const char* long_name;
        std::optional<std::string>* target;
    };
    // Options that take a value, each bound to the field it fills; a later occurrence of the same
    // option overwrites the earlier one.
    const ValueFlag flags[] = {
        {"-d", "--dbname", &a.connection.dbname},       {"-U", "--username", &a.connection.user},
        {"-h", "--host", &a.connection.host},           {"-p", "--port", &a.connection.port},
        {"-W", "--password", &a.connection.password},   {nullptr, "--sslmode", &a.connection.sslmode},
        {nullptr, "--sslcert", &a.connection.sslcert},  {nullptr, "--sslkey", &a.connection.sslkey},
        {nullptr, "--sslrootcert", &a.connection.sslrootcert}, {nullptr, "--exclusions", &a.exclusions},
    };
    // After "--" every argument is positional, so an output directory whose name starts with "-"
    // can still be given.
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" is not taken as an option; it falls through to become the output directory.
        if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--version") {
                a.version = true;
                continue;
            }
            if (arg == "--help") {
                a.help = true;
                continue;
            }
            if (arg == "--filter-extension-schemas") {
                a.filter_extension_schemas = true;
                continue;
            }
            bool matched = false;
            for (const auto& f : flags) {
                std::string long_name = f.long_name;
                std::optional<std::string> value;
                if ((f.short_name && arg == f.short_name) || arg == long_name) {
                    // A value option given as the last argument has nothing to take, so "-d" alone
                    // is a usage error rather than an empty name.
                    if (i + 1 >= argc) throw Usage(fmt::format("option {} needs a value", arg));
                    value = argv[++i];
                } else if (arg.rfind(long_name + "=", 0) == 0) {
                    value = arg.substr(long_name.size() + 1);
                } else if (f.short_name && arg.size() > 2 && arg.rfind(f.short_name, 0) == 0) {
                    value = arg.substr(2);
                } else {
                    continue;
                }
                *f.target = std::move(value);
                matched = true;
                break;
            }
            // The option's own text is shown, never its value.
            if (!matched) throw Usage(fmt::format("unknown option {}", arg.substr(0, arg.find('='))));
            continue;
        }
        // A second positional argument is an error; it does not replace the first.
        if (a.output) throw Usage("more than one output directory given");
        a.output = arg;
    }
    if (a.version || a.help) return a;
    if (!a.output) throw Usage("no output directory given");
    if (a.connection.port) {
        const std::string& p = *a.connection.port;
        // At most five digits keeps stoi from overflowing, and the range check then rejects "0"
        // and "65536", so the 16-bit conversion in database_arguments cannot wrap.
        bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(p) < 1 || std::stoi(p) > 65535) {
            throw Usage(fmt::format("invalid port \"{}\"", p));
        }
    }
    // The connection layer's own sslmode check runs here, so a bad word is reported as a usage
    // error before any connection is tried.
    try {
        kelm::check_sslmode(quarl::database_arguments(a.connection));
    } catch (const kelm::Error& e) {
        throw Usage(e.message());
    }
    return a;
}

// Requires an existing, empty directory, so the export never overwrites or mixes with files
// already there.
void check_output_directory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        // errno is saved before strerror and the formatting can change it.
        int err = errno;
        throw quarl::Failure(
            fmt::format("output directory {}: {} (os error {})", dir, std::strerror(err), err));
    }
    if (!S_ISDIR(st.st_mode)) throw quarl::Failure(fmt::format("output directory {} is not a directory", dir));
    std::error_code ec;
    // The non-throwing form turns an unreadable directory into the same kind of message as a
    // failed stat.
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) throw quarl::Failure(fmt::format("output directory {}: {} (os error {})", dir, ec.message(), ec.value()));
    if (it != std::filesystem::directory_iterator()) {
        throw quarl::Failure(fmt::format("output directory {} is not empty", dir));
    }
}

}  // namespace

// Exit status is 0 on success, help or version, 2 on a usage error, and 1 on any failure after
// parsing.
int main(int argc, char** argv) {
    Arguments args;
    try {
        args = parse_arguments(argc, argv);
    } catch (const Usage& u) {
        std::fprintf(stderr, "quarl: %s\n%s", u.what(), usage_text);
        return 2;
    }
    // --help wins over --version when both are given.
    if (args.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (args.version) {
        std::puts("quarl " QUARL_VERSION);
        return 0;
    }
    // Only a password from the command line is known here; messages from the Connection are
    // already masked with the password it used, whether from the flag or PGPASSWORD.
    std::string password = args.connection.password.value_or("");
    try {
        // The directory is checked and the exclusions are read before connecting, so these
        // mistakes are reported without touching the database.
        check_output_directory(*args.output);
        quarl::Exclusions exclusions;
        if (args.exclusions) exclusions = quarl::load_exclusions(*args.exclusions);
        quarl::Connection conn(args.connection);
        quarl::Tree tree(exclusions);
        quarl::ExportOptions options;
        options.filter_extension_schemas = args.filter_extension_schemas;
        // Only tree.write is given the output directory, and it runs after the export has
        // finished, so a failed export writes nothing there.
        quarl::export_database(conn, args.connection, options, tree);
        tree.write(*args.output);
    } catch (const std::exception& e) {
        std::string msg = quarl::redact(e.what(), password);
        std::fprintf(stderr, "quarl: error: %s\n", msg.c_str());
        return 1;
    }
    return 0;
}
