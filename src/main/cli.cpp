#include "main/cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "db/connection.hpp"
#include "main/command.hpp"
#include "main/handlers.hpp"
#include "main/output.hpp"
#include "model/error.hpp"
#include "model/overloaded.hpp"

namespace kelm {
namespace {

// The `help` subcommand: the root's help, or that of the named verb.
int print_help_for(CLI::App& app, const CLI::App& help) {
    const CLI::App* target = &app;
    for (const auto& name : help.remaining()) {
        const CLI::App* sub = find_subcommand(*target, name);
        if (!sub) {
            print_usage_error(help, "unrecognized subcommand '" + name + "'");
            std::exit(2);
        }
        target = sub;
    }
    write_out(help_text(*target));
    finish_standard_output();
    return 0;
}

// The connection settings every verb carries.
const DatabaseArguments& database_of(const Verb& verb) {
    return std::visit(Overloaded{
                          [](const DiffVerb& v) -> const DatabaseArguments& { return v.args.source.database; },
                          [](const VerifyVerb& v) -> const DatabaseArguments& { return v.args.source.database; },
                          [](const PlanVerb& v) -> const DatabaseArguments& { return v.args.repository.source.database; },
                          [](const ApplyVerb& v) -> const DatabaseArguments& { return v.args.repository.source.database; },
                          [](const SeedVerb& v) -> const DatabaseArguments& { return v.args.source.database; },
                          [](const TestVerb& v) -> const DatabaseArguments& { return v.args.database; },
                          [](const VersionVerb& v) -> const DatabaseArguments& { return v.args; },
                      },
                      verb);
}

// A bad sslmode, given or from PGSSLMODE, is refused before the verb does
// anything: no helper program and no connection ever sees it.
void check_sslmode_or_exit(const CLI::App& app, const Verb& verb) {
    try {
        check_sslmode(database_of(verb));
    } catch (const Error& e) {
        const CLI::App* where = &app;
        for (auto* sub : app.get_subcommands()) where = sub;
        print_usage_error(*where, e.message());
        std::exit(2);
    }
}

int print_man_page() {
    auto page = build_command();
    page->name("kelm");
    std::ostringstream roff;
    render_man_page(*page, roff);
    const std::string text = roff.str();
    flockfile(stdout);
    size_t written = fwrite_unlocked(text.data(), 1, text.size(), stdout);
    int err = (written != text.size() || fflush_unlocked(stdout) != 0) ? errno : 0;
    funlockfile(stdout);
    if (err != 0) throw os_error(err);
    return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
    auto app = build_command();
    parse_or_exit(*app, argc, argv);

    if (const CLI::App* help = find_subcommand(*app, "help"); help && help->parsed() > 0) {
        return print_help_for(*app, *help);
    }
    Cli cli = read_cli(*app);

    // The page instead of a verb: a verb named with it never runs.
    if (cli.man_page) return print_man_page();
    if (!cli.verb) {
        print_usage_error(*app, "a subcommand is required");
        std::exit(2);
    }
    check_sslmode_or_exit(*app, *cli.verb);
    const int status = std::visit(Overloaded{
                                      [](const DiffVerb& v) { return handle_diff(v.args); },
                                      [](const VerifyVerb& v) { return handle_verify(v.args); },
                                      [](const PlanVerb& v) { return handle_plan(v.args); },
                                      [](const ApplyVerb& v) { return handle_apply(v.args); },
                                      [](const SeedVerb& v) { return handle_seed(v.args); },
                                      [](const TestVerb& v) { return handle_test(v.args); },
                                      [](const VersionVerb& v) { return handle_version(v.args); },
                                  },
                                  *cli.verb);
    // Buffered results reach the file only now; a verb whose output was lost
    // has not done its job, whatever its own status says.
    finish_standard_output();
    return status;
}

}  // namespace kelm
