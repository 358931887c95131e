/*
 * Computes the schema fingerprint and writes and reads the deployment records of the bookkeeping
 * schema. check_drift hashes live objects only when a recorded fingerprint exists to compare with.
 * last_verified_deployment reads one tab-joined text row back into a DeploymentRecord. The
 * verification and commit rows both take an id from insert_deployment, because their foreign keys
 * point at deployments. clean_tree_commit runs two captured git commands in the repository
 * directory.
 */
#include "deploy/records.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"
#include "tools/run_tool.hpp"

namespace kelm {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// XOR then multiply per byte, continuing from the hash passed in, so successive calls hash the
// concatenation of their inputs.
void fnv1a(std::uint64_t& hash, std::string_view bytes) {
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= kFnvPrime;
    }
}

// Whether the bookkeeping schema has its deployments table. Read from the
// catalog, which every role may read, so the answer does not depend on the
// privileges on the schema itself.
constexpr std::string_view kDeploymentsTableProbe =
    "select 1 from pg_catalog.pg_class as c "
    "join pg_catalog.pg_namespace as n on n.oid = c.relnamespace "
    "where n.nspname = 'kelm' and c.relname = 'deployments'";

// Same choice of row as the function "kelm"."version" ().
constexpr std::string_view kLastVerifiedQuery = R"(
select	"d"."fingerprint" || E'\t' || coalesce("c"."commit_sha", '') || E'\t' || "d"."deployed_at"
from	"kelm"."deployments" as "d"
join	"kelm"."deployment_verifications" as "v" on "v"."deployment_id" = "d"."deployment_id"
left join	"kelm"."deployment_commits" as "c" on "c"."deployment_id" = "d"."deployment_id"
order by	"d"."deployment_id" desc
limit	1)";

// A signed decimal with an optional leading sign, nothing else.
std::optional<std::int64_t> parse_deployment_id(std::string_view text) {
    // std::from_chars accepts a leading minus but not a plus, so a plus is stripped here and a
    // sign after it refused: "+42" gives 42, "+-4" none.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, an out-of-range value or trailing characters ("42 ") give none.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_tabs(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto tab = text.find('\t');
        // Every tab ends a field, so "a\t\tb" gives "a", "" and "b", and text without tabs gives
        // one field.
        fields.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        text.remove_prefix(tab + 1);
    }
}

Command git_in(const std::filesystem::path& directory) {
    Command command("git");
    // git -C runs the command as if it were started in directory.
    command.arg("-C").arg(directory.native());
    return command;
}

}  // namespace

std::string schema_fingerprint(const ObjectSet& objects) {
    std::vector<const ObjectFile*> ordered;
    // Pointers are sorted rather than copies of the objects.
    ordered.reserve(objects.size());
    for (const auto& object : objects) ordered.push_back(&object);
    // Ties (the same key twice) fall back to the text, so the input order
    // never shows in the result.
    std::sort(ordered.begin(), ordered.end(), [](const ObjectFile* a, const ObjectFile* b) {
        if (a->key != b->key) return a->key < b->key;
        return a->text < b->text;
    });

    std::uint64_t hash = kFnvOffsetBasis;
    // Built with an explicit length, because a view of "\0" alone would be empty.
    const std::string_view zero("\0", 1);
    for (const ObjectFile* object : ordered) {
        fnv1a(hash, display_object_key(object->key));
        // The separators keep boundaries fixed: key "ab" with text "c" and key "a" with text "bc"
        // hash different bytes.
        fnv1a(hash, zero);
        fnv1a(hash, object->text);
        fnv1a(hash, zero);
    }
    // Zero-padded, so a small hash still gives 16 characters.
    return fmt::format("{:016x}", hash);
}

DriftCheck check_drift(const std::optional<std::string>& recorded, const ObjectSet& live_objects) {
    if (!recorded) return NoRecord{};
    std::string current = schema_fingerprint(live_objects);
    if (current == *recorded) return Unchanged{};
    return Drifted{*recorded, std::move(current)};
}

std::optional<DeploymentRecord> last_verified_deployment(DatabaseClient& client) {
    // Without the table the select below would fail rather than return no rows.
    if (!query_exists(client, kDeploymentsTableProbe)) return std::nullopt;
    const std::vector<std::string> rows = query_strings(client, kLastVerifiedQuery);
    if (rows.empty()) return std::nullopt;
    const auto fields = split_tabs(rows.front());
    // Exactly three fields are needed; a tab inside the fingerprint would make more, and the row
    // then counts as no record.
    if (fields.size() != 3) return std::nullopt;
    DeploymentRecord record;
    record.fingerprint = std::string(fields[0]);
    // The query turns a missing commit row into an empty field, read back here as no commit.
    if (!fields[1].empty()) record.commit_sha = std::string(fields[1]);
    record.deployed_at = std::string(fields[2]);
    return record;
}

std::int64_t insert_deployment(const std::string& fingerprint, DatabaseClient& client) {
    const std::string sql = fmt::format(
        "\ninsert into\t\"kelm\".\"deployments\" (\n"
        "\t\t\t\t\"fingerprint\",\n"
        "\t\t\t\t\"tool_version\"\n"
        "\t\t\t)\n"
        "values\t\t(\n"
        "\t\t\t\t{},\n"
        "\t\t\t\t{}\n"
        "\t\t\t)\n"
        "returning\t\"deployment_id\"::text",
        quote_literal(fingerprint), quote_literal(kToolVersion));
    // Outside any transaction: the row is committed at once.
    const std::vector<std::string> values = query_strings(client, sql);
    std::optional<std::int64_t> id;
    // The id comes back as text and must parse whole; no row, or text that does not parse, is an
    // error.
    if (!values.empty()) id = parse_deployment_id(values.front());
    if (!id) throw Error("deployments insert did not return an id");
    return *id;
}

void record_deployment_verification(std::int64_t deployment_id, DatabaseClient& client) {
    // The bookkeeping foreign key and primary key make this fail for an unknown id, or for a
    // second verification of the same id.
    execute_in_transaction(
        client, fmt::format("insert into\t\"kelm\".\"deployment_verifications\" (\"deployment_id\")\nvalues\t\t({});",
                            deployment_id));
}

void record_deployment_commit(std::int64_t deployment_id, const std::string& commit_sha, DatabaseClient& client) {
    execute_in_transaction(
        client,
        fmt::format("insert into\t\"kelm\".\"deployment_commits\" (\"deployment_id\", \"commit_sha\")\nvalues\t\t({}, {});",
                    deployment_id, quote_literal(commit_sha)));
}

std::optional<std::string> clean_tree_commit(const std::filesystem::path& directory) {
    // Anything on standard output, untracked files included, means the tree
    // is not exactly the commit.
    const ChildRun status = run_captured(git_in(directory).arg("status").arg("--porcelain"));
    if (!status.succeeded() || !status.out.empty()) return std::nullopt;

    const ChildRun head = run_captured(git_in(directory).arg("rev-parse").arg("HEAD"));
    if (!head.succeeded()) return std::nullopt;
    // The output is decoded with lossy_utf8 and passed through trim_white_space; an empty result
    // means no commit.
    const std::string decoded = lossy_utf8(head.out);
    const std::string_view sha = trim_white_space(decoded);
    if (sha.empty()) return std::nullopt;
    return std::string(sha);
}

}  // namespace kelm
