/*
 * Builds the DDL text of the bookkeeping schema: a type and a function reporting the latest
 * verified deployment, a deployment log, side tables for verification and source commit (keyed by
 * deployment and tied to it by foreign keys), the set of applied change scripts and the per-line
 * resume journal. bookkeeping_ddl puts the schema statement first, then the fixed parts in array
 * order. The statements depend on that order: the version type before the function returning it,
 * and every table before the foreign keys between them.
 */
#include "deploy/bookkeeping.hpp"

#include <array>

#include <fmt/format.h>

#include "sql/sql.hpp"

namespace kelm {
namespace {

// Strips trailing spaces, tabs, carriage returns and newlines only; leading white space stays.
// "a;\n\n" becomes "a;", and an all-white string becomes empty.
std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The fixed parts after the schema statement, in the order they must run:
// the type before the function that returns it, the tables before the keys
// between them.
constexpr std::array<std::string_view, 10> kFixedParts{
    R"(comment on schema "kelm" is 'Schema-management bookkeeping maintained by kelmward: the deployment record and the applied change-script set.';)",

    R"(create type "kelm"."version" as (
	"fingerprint"	text,
	"commit_sha"	text,
	"tool_version"	text,
	"deployed_at"	timestamptz,
	"verified_at"	timestamptz
);

comment on type "kelm"."version" is 'The latest verified convergence of the database to the schema repository, as returned by kelm.version().';)",

    R"(create table "kelm"."deployments" (
	"deployment_id"	int8	not null	generated always as identity,
	"fingerprint"	text	not null,
	"tool_version"	text	not null,
	"deployed_at"	timestamptz	not null	default current_timestamp,
	primary key ("deployment_id")
);

comment on table "kelm"."deployments" is 'Append-only log of every apply, with the row inserted at apply start; a deployments row with no matching deployment_verifications row is an unfinished or failed apply.';
comment on column "kelm"."deployments"."deployment_id" is 'Surrogate key; deployment ordering is by git ancestry of the recorded commit, not by this identity value.';
comment on column "kelm"."deployments"."fingerprint" is 'Hash of the canonical schema content the apply converged the database to.';
comment on column "kelm"."deployments"."tool_version" is 'Version of kelmward that performed the apply.';
comment on column "kelm"."deployments"."deployed_at" is 'When the apply began.';)",

    R"(create table "kelm"."deployment_verifications" (
	"deployment_id"	int8	not null,
	"verified_at"	timestamptz	not null	default current_timestamp,
	primary key ("deployment_id")
);

comment on table "kelm"."deployment_verifications" is 'Marks a deployment whose post-apply verify passed; presence means verified, and the latest verified deployment is the database version.';
comment on column "kelm"."deployment_verifications"."deployment_id" is 'The deployment that passed verification.';
comment on column "kelm"."deployment_verifications"."verified_at" is 'When the post-apply verify passed.';)",

    R"(create table "kelm"."deployment_commits" (
	"deployment_id"	int8	not null,
	"commit_sha"	text	not null,
	primary key ("deployment_id")
);

comment on table "kelm"."deployment_commits" is 'The git commit a deployment was applied from, present only when the apply came from a clean working tree; a side table rather than a nullable column on deployments.';
comment on column "kelm"."deployment_commits"."deployment_id" is 'The deployment applied from this commit.';
comment on column "kelm"."deployment_commits"."commit_sha" is 'Full git commit SHA of the clean working tree the apply came from.';)",

    R"(create table "kelm"."applied_changes" (
	"name"	text	not null,
	"checksum"	text	not null,
	"applied_at"	timestamptz	not null	default current_timestamp,
	primary key ("name")
);

comment on table "kelm"."applied_changes" is 'The unordered set of change scripts that have been applied, the successor to schema_migrations; the applied set and the schema fingerprint are independent axes of the database version.';
comment on column "kelm"."applied_changes"."name" is 'Change-script file name; never reused, even for a re-landed change.';
comment on column "kelm"."applied_changes"."checksum" is 'Content checksum of the script when it was applied, to detect a post-apply edit.';
comment on column "kelm"."applied_changes"."applied_at" is 'When the script was applied.';)",

    R"(create table "kelm"."change_script_progress" (
	"name"	text	not null,
	"line"	int4	not null,
	"checksum"	text	not null,
	"updated_at"	timestamptz	not null	default current_timestamp,
	primary key ("name")
);

comment on table "kelm"."change_script_progress" is 'Per-line resume journal for an in-flight change script: the high-water mark of committed macro lines, written in the same transaction as each line so an interrupted apply resumes at the line that failed rather than re-running from the top. Transient — a row exists only while a script is partway applied; it is removed when the script completes and its name lands in applied_changes.';
comment on column "kelm"."change_script_progress"."name" is 'Change-script file name; the same key the completed script records in applied_changes.';
comment on column "kelm"."change_script_progress"."line" is 'The 1-based index of the last change-script command (blank lines excluded) whose transaction committed; a resume skips commands at or below it and re-runs the next.';
comment on column "kelm"."change_script_progress"."checksum" is 'Content checksum of the script when this progress was journaled; a resume against a script whose checksum no longer matches is refused, because the recorded line no longer maps to the same commands.';
comment on column "kelm"."change_script_progress"."updated_at" is 'When the high-water mark was last advanced.';)",

    R"(alter table	"kelm"."deployment_verifications"
	add constraint	"deployment_verifications_deployment_id_fkey"
	foreign key	("deployment_id")
	references	"kelm"."deployments" ("deployment_id");)",

    R"(alter table	"kelm"."deployment_commits"
	add constraint	"deployment_commits_deployment_id_fkey"
	foreign key	("deployment_id")
	references	"kelm"."deployments" ("deployment_id");)",

    R"(create function "kelm"."version" ()
	returns	"kelm"."version"
	language	sql
	stable
as $function$
	select	"d"."fingerprint", "c"."commit_sha", "d"."tool_version", "d"."deployed_at", "v"."verified_at"
	from	"kelm"."deployments" as "d"
	join	"kelm"."deployment_verifications" as "v" on "v"."deployment_id" = "d"."deployment_id"
	left join	"kelm"."deployment_commits" as "c" on "c"."deployment_id" = "d"."deployment_id"
	order by	"d"."deployment_id" desc
	limit	1
$function$;

comment on function "kelm"."version" () is 'The latest verified convergence of the database to the schema repository: its fingerprint, commit, tool version, and timestamps; null when nothing has been verified.';)",
};

}  // namespace

std::string bookkeeping_ddl() {
    // The only statement with if not exists, so running the whole text a second time fails at
    // create type once the type exists.
    std::string out = trim_end(fmt::format("create schema if not exists {};", quote_ident(kBookkeepingSchema)));
    // Runs in array order; reordering kFixedParts would put the function before its return type,
    // or a foreign key before its table.
    for (auto part : kFixedParts) {
        // Parts end up separated by exactly one blank line, because each is trimmed first and none
        // of them starts with white space.
        out += "\n\n";
        out += trim_end(std::string(part));
    }
    // No trailing newline: the text ends at the semicolon of the function's comment.
    return out;
}

}  // namespace kelm
