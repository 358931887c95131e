/*
 * Plain records for a parsed command line: diff and verify share one repository record, plan and
 * apply wrap it with their own flags, and seed, test and version carry narrower inputs. Each verb
 * record becomes one alternative of `Verb`. `Cli` holds that verb as optional beside its help and
 * man-page flags, so a parse can yield flags without a verb.
 */
#pragma once
// The parsed command line: one record per verb, as the dispatcher hands them
// to the verb handlers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "db/database_arguments.hpp"

namespace kelm {

struct SourceArguments {
    std::filesystem::path repo;
    DatabaseArguments database;
};

struct RepositoryArguments {
    SourceArguments source;
    // Left empty when the command line names no exclusions file.
    std::optional<std::filesystem::path> exclusions;
};

using CompareArguments = RepositoryArguments;

struct PlanArguments {
    RepositoryArguments repository;
    bool phased = false;
};

struct ApplyArguments {
    RepositoryArguments repository;
    // Like `exclusions`, these stay empty when not given on the command line.
    std::optional<std::filesystem::path> changes;
    std::optional<std::filesystem::path> seeds;
    bool phased = false;
    bool force = false;
    bool adopt = false;
};

struct SeedArguments {
    SourceArguments source;
    std::optional<std::filesystem::path> seeds;
};

// Holds repo, database and exclusions as its own fields instead of through `RepositoryArguments`.
struct TestArguments {
    std::filesystem::path repo;
    DatabaseArguments database;
    std::optional<std::filesystem::path> exclusions;
    std::optional<std::filesystem::path> seeds;
    bool recreate = false;
    bool reload_fabricators = false;
    std::uint8_t verbose = 0;
    bool json = false;
    bool verify = false;
    std::size_t jobs = 1;
    bool random = false;
    std::optional<std::uint64_t> seed;
};

// The test verb's run flags as the handler copies them out of TestArguments.
struct TestOptions {
    std::optional<std::uint64_t> seed;
    std::size_t jobs = 1;  // as parsed: 0 stays 0 here
    bool recreate = false;
    bool reload_fabricators = false;
    bool json = false;
    bool verify = false;
    bool random = false;
    std::uint8_t verbose = 0;
};

struct DiffVerb { CompareArguments args; };
struct VerifyVerb { CompareArguments args; };
struct PlanVerb { PlanArguments args; };
struct ApplyVerb { ApplyArguments args; };
struct SeedVerb { SeedArguments args; };
struct TestVerb { TestArguments args; };
// The version verb takes database arguments only, with no repository.
struct VersionVerb { DatabaseArguments args; };

using Verb = std::variant<DiffVerb, VerifyVerb, PlanVerb, ApplyVerb, SeedVerb, TestVerb, VersionVerb>;

struct Cli {
    std::optional<Verb> verb;
    bool man_page = false;
    bool help = false;
};

}  // namespace kelm
