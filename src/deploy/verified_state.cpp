#include "deploy/verified_state.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/query.hpp"
#include "deploy/records.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// The bookkeeping schema's layout carries its version in a table of its own.
// The fixed DDL makes version 1, which has no such table; a database that an
// older kelm upgraded by probing for columns has none either and reads as 1,
// which is safe: every step below can run again over what it made.
constexpr int kBookkeepingVersion = 4;

struct UpgradeStep {
    int version;  // the version the step brings the schema to
    std::string_view sql;
};

// Ordered: a database at version N runs every step above N, in one
// transaction, then records the last one's version.
constexpr std::array<UpgradeStep, 3> kUpgradeSteps{{
    {2, R"(alter table	"kelm"."deployment_verifications"
	add column if not exists	"live_fingerprint"	text,
	add column if not exists	"live_objects"	text;

comment on column "kelm"."deployment_verifications"."live_fingerprint" is 'Fingerprint of the live export the post-apply verify compared; the next apply checks drift against it.';
comment on column "kelm"."deployment_verifications"."live_objects" is 'Per-object fingerprints of that export, one line each; kept only on the latest verification.';)"},
    {3, R"(alter table	"kelm"."deployments"
	add column if not exists	"plan_sql"	text;

comment on column "kelm"."deployments"."plan_sql" is 'The plan this deployment set out to run, recorded before it ran; the next apply tells its work from drift by it.';)"},
    {4, R"(alter table	"kelm"."deployment_verifications"
	add column if not exists	"proved_objects"	text;

comment on column "kelm"."deployment_verifications"."proved_objects" is 'Which repository texts that verification proved equal to which live objects (JSON), so that later runs need not build them again; kept only on the latest verification.';)"},
}};

constexpr std::string_view kVersionTable = R"(create table if not exists	"kelm"."bookkeeping_version" (
	"version"	int4	not null,
	primary key ("version")
);

comment on table "kelm"."bookkeeping_version" is 'The layout version of this bookkeeping schema, one row; kelm upgrades the schema by its ordered steps from this version and reads no column a lower version lacks.';
delete from	"kelm"."bookkeeping_version";)";

int bookkeeping_version(DatabaseClient& client) {
    const std::vector<std::string> rows = query_strings(client, R"(
select	coalesce(pg_catalog.to_regclass('"kelm"."bookkeeping_version"')::oid, 0)::text)");
    if (rows.empty() || rows.front() == "0") return 1;
    const std::vector<std::string> version =
        query_strings(client, R"(select max("version")::text from "kelm"."bookkeeping_version")");
    return version.empty() || version.front().empty() ? 1 : std::stoi(version.front());
}

// Plans of deployments that started after the last verified one and never
// got verified themselves: kelm's own work that a kill may have cut short.
constexpr std::string_view kPlansSinceVerification = R"(
select	"d"."plan_sql" from "kelm"."deployments" as "d"
where	"d"."plan_sql" is not null
	and	"d"."deployment_id" > coalesce((
		select	max("v"."deployment_id") from "kelm"."deployment_verifications" as "v"), 0))";

// Markers at both ends keep the value's own white space (an empty last name)
// from being trimmed.
constexpr std::string_view kLastLiveStateQuery = R"(
select	'v' || coalesce("v"."live_fingerprint", '') || E'\t' || coalesce("v"."live_objects", '') || 'v'
from	"kelm"."deployments" as "d"
join	"kelm"."deployment_verifications" as "v" on "v"."deployment_id" = "d"."deployment_id"
order by	"d"."deployment_id" desc
limit	1)";

constexpr std::string_view kScriptsSinceVerification = R"(
select	"name" from "kelm"."change_script_progress"
union
select	"a"."name" from "kelm"."applied_changes" as "a"
where	"a"."applied_at" > (
		select	"v"."verified_at" from "kelm"."deployment_verifications" as "v"
		order by	"v"."deployment_id" desc
		limit	1))";

// The proofs of the latest verification; no row when it kept none.
constexpr std::string_view kLastProofsQuery = R"(
select	"v"."proved_objects"
from	"kelm"."deployments" as "d"
join	"kelm"."deployment_verifications" as "v" on "v"."deployment_id" = "d"."deployment_id"
where	"v"."proved_objects" is not null
	and	"d"."deployment_id" = (
		select	max("w"."deployment_id") from "kelm"."deployment_verifications" as "w"))";

nlohmann::json key_json(const ObjectKey& key) { return {kind_index(key.kind), key.schema, key.name}; }

std::optional<ObjectKey> key_from_json(const nlohmann::json& j) {
    if (!j.is_array() || j.size() != 3 || !j[0].is_number_unsigned() || !j[1].is_string() || !j[2].is_string()) {
        return std::nullopt;
    }
    const auto kind = j[0].get<unsigned>();
    if (kind >= kObjectKindCount) return std::nullopt;
    return ObjectKey{j[1].get<std::string>(), static_cast<ObjectKind>(kind), j[2].get<std::string>()};
}

// One line per object: its fingerprint, kind index, schema and name.
std::string manifest(const ObjectSet& live) {
    std::string out;
    for (const ObjectFile& object : live) {
        if (!out.empty()) out += '\n';
        out += fmt::format("{}\t{}\t{}\t{}", object_fingerprint(object), kind_index(object.key.kind),
                           object.key.schema, object.key.name);
    }
    return out;
}

std::optional<std::map<ObjectKey, std::string>> parse_manifest(std::string_view text) {
    std::map<ObjectKey, std::string> objects;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string_view fields[3];
        for (auto& field : fields) {
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) return std::nullopt;
            field = line.substr(0, tab);
            line.remove_prefix(tab + 1);
        }
        unsigned kind = 0;
        for (char c : fields[1]) {
            if (c < '0' || c > '9') return std::nullopt;
            kind = kind * 10 + static_cast<unsigned>(c - '0');
            if (kind >= kObjectKindCount) return std::nullopt;
        }
        if (fields[1].empty()) return std::nullopt;
        objects[ObjectKey{std::string(fields[2]), static_cast<ObjectKind>(kind), std::string(line)}] =
            std::string(fields[0]);
    }
    return objects;
}

bool is_word_start(unsigned char c) { return c == '_' || c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_word_char(unsigned char c) { return is_word_start(c) || c == '$' || (c >= '0' && c <= '9'); }

// Identifiers as the server would read them: unquoted words folded to lower
// case, quoted ones verbatim. Words inside literals count too; a name too
// many only makes the check more lenient for that name.
void collect_words(std::string_view text, std::set<std::string>& out) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            std::string word;
            size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] != '"') {
                    word += text[j];
                } else if (j + 1 < text.size() && text[j + 1] == '"') {
                    word += '"';
                    ++j;
                } else {
                    break;
                }
            }
            out.insert(std::move(word));
            i = j + 1;
        } else if (is_word_start(c)) {
            size_t j = i;
            std::string word;
            for (; j < text.size() && is_word_char(static_cast<unsigned char>(text[j])); ++j) {
                char d = text[j];
                word += (d >= 'A' && d <= 'Z') ? static_cast<char>(d - 'A' + 'a') : d;
            }
            out.insert(std::move(word));
            i = j;
        } else {
            ++i;
        }
    }
}

}  // namespace

std::string object_fingerprint(const ObjectFile& object) { return schema_fingerprint(ObjectSet{object}); }

// JSON, since names may hold any character a line format would split on.
// A name that is not valid UTF-8 is written with replacement characters, so
// its proof never matches again and the object is simply built.
std::string proofs_text(const ObjectProofs& proofs) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [key, proof] : proofs.files) {
        files.push_back({key_json(key), proof.repository_fingerprint, proof.live_fingerprint});
    }
    nlohmann::json made = nlohmann::json::array();
    for (const auto& [key, proof] : proofs.made) made.push_back({key_json(key), proof.live_fingerprint, key_json(proof.by)});
    nlohmann::json j = {{"files", std::move(files)}, {"made", std::move(made)}};
    if (!proofs.reading.empty()) j["reading"] = proofs.reading;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ObjectProofs> parse_proofs(std::string_view text) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("files") || !j.contains("made") || !j["files"].is_array() ||
        !j["made"].is_array()) {
        return std::nullopt;
    }
    ObjectProofs proofs;
    for (const auto& entry : j["files"]) {
        if (!entry.is_array() || entry.size() != 3 || !entry[1].is_string() || !entry[2].is_string()) return std::nullopt;
        const auto key = key_from_json(entry[0]);
        if (!key) return std::nullopt;
        proofs.files[*key] = ProvedFile{entry[1].get<std::string>(), entry[2].get<std::string>()};
    }
    for (const auto& entry : j["made"]) {
        if (!entry.is_array() || entry.size() != 3 || !entry[1].is_string()) return std::nullopt;
        const auto key = key_from_json(entry[0]);
        const auto by = key_from_json(entry[2]);
        if (!key || !by) return std::nullopt;
        proofs.made[*key] = ProvedMade{entry[1].get<std::string>(), *by};
    }
    if (j.contains("reading")) {
        if (!j["reading"].is_string()) return std::nullopt;
        proofs.reading = j["reading"].get<std::string>();
    }
    return proofs;
}

void upgrade_bookkeeping(DatabaseClient& client) {
    const int from = bookkeeping_version(client);
    if (from >= kBookkeepingVersion) return;
    std::string sql;
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.version > from) sql += fmt::format("{}\n\n", step.sql);
    }
    sql += kVersionTable;
    sql += fmt::format("\ninsert into\t\"kelm\".\"bookkeeping_version\" (\"version\")\nvalues\t\t({});",
                       kBookkeepingVersion);
    execute_in_transaction(client, sql);
}

std::optional<VerifiedLiveState> last_verified_live_state(DatabaseClient& client) {
    if (bookkeeping_version(client) < 2) return std::nullopt;
    const std::vector<std::string> rows = query_strings(client, kLastLiveStateQuery);
    if (rows.empty() || rows.front().size() < 2) return std::nullopt;
    const std::string_view value = std::string_view(rows.front()).substr(1, rows.front().size() - 2);
    const auto tab = value.find('\t');
    if (tab == std::string_view::npos || tab == 0) return std::nullopt;
    VerifiedLiveState state;
    state.fingerprint = std::string(value.substr(0, tab));
    if (auto objects = parse_manifest(value.substr(tab + 1))) state.objects = std::move(*objects);
    return state;
}

void record_verified_live_state(std::int64_t deployment_id, const ObjectSet& live, const ObjectProofs& proofs,
                                DatabaseClient& client) {
    execute_in_transaction(
        client,
        fmt::format("update\t\t\"kelm\".\"deployment_verifications\"\n\tset\t\t\"live_objects\" = null,\n"
                    "\t\t\t\"proved_objects\" = null\n"
                    "\twhere\t\t\"live_objects\" is not null or \"proved_objects\" is not null;\n"
                    "insert into\t\"kelm\".\"deployment_verifications\" (\"deployment_id\", \"live_fingerprint\", "
                    "\"live_objects\", \"proved_objects\")\nvalues\t\t({}, {}, {}, {});",
                    deployment_id, quote_literal(schema_fingerprint(live)), quote_literal(manifest(live)),
                    quote_literal(proofs_text(proofs))));
}

std::optional<ObjectProofs> last_proofs(DatabaseClient& client) {
    if (bookkeeping_version(client) < 4) return std::nullopt;
    const std::vector<std::string> rows = query_strings(client, kLastProofsQuery);
    if (rows.empty()) return std::nullopt;
    return parse_proofs(rows.front());
}


std::vector<std::string> scripts_run_since_verification(DatabaseClient& client) {
    return query_strings(client, kScriptsSinceVerification);
}

void record_planned(std::int64_t deployment_id, const std::string& plan_sql, DatabaseClient& client) {
    execute_in_transaction(client, fmt::format("update\t\t\"kelm\".\"deployments\"\n\tset\t\t\"plan_sql\" = {}\n"
                                               "\twhere\t\t\"deployment_id\" = {};",
                                               quote_literal(plan_sql), deployment_id));
}

std::vector<std::string> plans_run_since_verification(DatabaseClient& client) {
    return query_strings(client, kPlansSinceVerification);
}

bool differences_explained_by_scripts(const VerifiedLiveState& verified, const ObjectSet& live,
                                      const std::vector<std::string>& script_texts) {
    if (verified.objects.empty()) return false;
    std::set<std::string> written;
    for (const auto& text : script_texts) collect_words(text, written);

    std::map<ObjectKey, const ObjectFile*> now;
    for (const ObjectFile& object : live) now[object.key] = &object;

    // Names a definition may refer to; schema names are left out, since a
    // script that qualifies one name would otherwise excuse its whole schema.
    std::set<std::string> schemas;
    std::set<std::string> names;
    for (const auto& [key, _] : verified.objects) {
        schemas.insert(key.schema);
        names.insert(std::string(written_name(key)));
    }
    for (const auto& [key, _] : now) {
        schemas.insert(key.schema);
        names.insert(std::string(written_name(key)));
    }
    for (const auto& schema : schemas) names.erase(schema);

    auto named = [&](const ObjectKey& key) {
        if (written.contains(std::string(written_name(key)))) return true;
        auto it = now.find(key);
        if (it == now.end()) return false;
        std::set<std::string> refers;
        collect_words(it->second->text, refers);
        for (const auto& word : refers) {
            if (names.contains(word) && written.contains(word)) return true;
        }
        return false;
    };
    // What kelm's own statements made without naming it (a serial column's
    // sequence, a foreign key written in its table) is named by the live
    // definition of an object they do name.
    std::set<std::string> implied;
    for (const auto& [key, object] : now) {
        if (written.contains(std::string(written_name(key)))) collect_words(object->text, implied);
    }
    auto explained = [&](const ObjectKey& key) { return named(key) || implied.contains(std::string(written_name(key))); };
    // A table the scripts dropped took its indexes and statistics with it;
    // their names are their own, so nothing written names them, and what
    // they were on is gone with them.
    const bool named_table_gone = std::any_of(verified.objects.begin(), verified.objects.end(), [&](const auto& entry) {
        return entry.first.kind == ObjectKind::Table && !now.contains(entry.first) &&
               written.contains(std::string(written_name(entry.first)));
    });
    auto went_with_a_table = [&](const ObjectKey& key) {
        return named_table_gone && (key.kind == ObjectKind::Index || key.kind == ObjectKind::Statistics);
    };
    // The export shows the roles the database uses: one that came or went
    // did so because objects changed to name it or not, and those objects
    // answer for it.
    for (const auto& [key, fingerprint] : verified.objects) {
        auto it = now.find(key);
        if (it != now.end() && object_fingerprint(*it->second) == fingerprint) continue;
        if (it == now.end() && (went_with_a_table(key) || key.kind == ObjectKind::Role)) continue;
        if (!explained(key)) return false;
    }
    for (const auto& [key, object] : now) {
        if (!verified.objects.contains(key) && key.kind != ObjectKind::Role && !explained(key)) return false;
    }
    return true;
}

}  // namespace kelm
