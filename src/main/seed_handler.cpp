// The handler of `seed` and its report.

#include <fmt/format.h>

#include "main/handlers.hpp"
#include "main/output.hpp"
#include "verbs/seed.hpp"

namespace kelm {

namespace {

// Joins the loaded table names with ", " in the order seed_database returned them. An empty list
// gets its own sentence instead of "Loaded 0 seed table(s): .".
void print_seed_report(const std::vector<std::string>& loaded) {
    if (loaded.empty()) {
        print_out("No seeds to load.\n");
        return;
    }
    std::string names;
    for (const auto& name : loaded) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    print_out("Loaded {} seed table(s): {}.\n", loaded.size(), names);
}

}  // namespace

int handle_seed(const SeedArguments& args) {
    // Builds the Source from the repository and database arguments with its last three fields
    // unset, then passes it through with_seeds_dir with the --seeds argument.
    Source source{args.source.repo, args.source.database, std::nullopt, std::nullopt, std::nullopt};
    source = with_seeds_dir(std::move(source), args.seeds);
    print_seed_report(seed_database(source));
    return 0;
}

}  // namespace kelm
