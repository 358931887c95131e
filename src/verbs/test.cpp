/*
 * Loads kelm.toml, makes the formatter and the configured test runner, and checks the exporter,
 * formatter and runner binaries. It then turns the options and Source into BuildOptions for
 * build_test_database. Verification compares the built database against the repository with
 * compare_objects, as verify does.
 */
#include "verbs/test.hpp"

#include "config/config.hpp"
#include "tools/formatter.hpp"
#include "tools/helper_tools.hpp"
#include "verbs/object_comparison.hpp"

namespace kelm {

TestOutcome run_tests(const Source& source, const TestOptions& options, const TestEventSink& sink) {
    const KelmConfig config = load_config(source.repo);
    HelperTools tools;
    tools.formatter = make_formatter(config.format);
    std::unique_ptr<TestRunner> runner = test_runner_from_config(config.test);
    check_tools({{tools.exporter.string(), "schema export"},
                 {tools.formatter->binary().string(), "formatter"},
                 {runner->binary().string(), "test runner"}});

    BuildOptions build;
    // --seed implies a randomised order and wins over a drawn seed.
    build.seed = options.seed;
    // --random without --seed draws a seed; with neither flag the seed stays empty.
    if (!build.seed && options.random) build.seed = random_seed();
    build.repo = source.repo;
    build.settings = source.database;
    build.tools = std::move(tools);
    build.runner = std::move(runner);
    build.seeds = seeds_dir(source);
    build.config = config.database;
    // Only the test verb falls back to the conventional exclusions file.
    build.exclusions = source.exclusions ? source.exclusions : exclusions_file(source.repo);
    // A job count of zero is taken as one.
    build.jobs = options.jobs == 0 ? 1 : options.jobs;
    build.recreate = options.recreate;
    build.reload_fabricators = options.reload_fabricators;
    build.json = options.json;
    build.verify = options.verify;
    // The built database is verified as kelm verify would verify it.
    build.compare = [&source](const ObjectSet& repository, const ObjectSet& exported, const std::string& database,
                              const HelperTools& tools) {
        Source built = source;
        built.database.database = database;
        ObjectComparison comparison = object_comparison(built, tools);
        return compare_objects(comparison, repository, exported);
    };
    build.verbose = options.verbose;
    return build_test_database(build, sink);
}

}  // namespace kelm
