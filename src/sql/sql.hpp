#pragma once
// Quoting for the SQL the program writes, and the one way in to the
// PostgreSQL parser library (libpg_query): parsing, scanning, splitting and
// deparsing. The library's syntax tree is used as it publishes it, through its
// protobuf-c messages; the wrappers here own the library's results so that
// nothing it allocates outlives them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <pg_query/pg_query.pb-c.h>

namespace kelm {

// ---- Quoting ----------------------------------------------------------------

// Always double-quotes, embedded double quotes doubled: `Ab"c` -> `"Ab""c"`.
// Names the program writes go through this whatever letters they hold, so
// none is case-folded or read as a keyword.
std::string quote_ident(std::string_view name);

// "{}.{}" over the quoted schema and name: `"public"."orders"`.
std::string qualified_name(std::string_view schema, std::string_view name);

// Single-quoted, embedded single quotes doubled: `it's` -> `'it''s'`. Text
// holding a backslash is written in the E'' form with backslashes doubled too
// (`a\b` -> `E'a\\b'`), which reads the same whatever
// standard_conforming_strings is.
std::string quote_literal(std::string_view text);

// The name the server makes of two names and a label for what it names
// itself (a key, a foreign key, an identity's sequence): "a_b_label", the
// longer of a and b cut first until it fits in 63 bytes, never inside a
// UTF-8 character. (It adds a number when that name is taken; not here.)
std::string server_chosen_name(std::string_view a, std::string_view b, std::string_view label);

// quote_ident over each name, in order.
std::vector<std::string> quote_idents(const std::vector<std::string>& names);

// ---- Parsing ------------------------------------------------------------------

// The library's parse result, owned: `version` and `stmts` (each RawStmt with
// its statement node, location and length). Locations are byte offsets into
// the parsed text. Move-only.
class ParseResult {
public:
    ParseResult(ParseResult&&) noexcept = default;
    ParseResult& operator=(ParseResult&&) noexcept = default;

    int32_t version() const { return tree_->version; }
    std::span<PgQuery__RawStmt* const> stmts() const { return {tree_->stmts, tree_->n_stmts}; }
    // The statement node of the first statement, or null when there is none.
    const PgQuery__Node* first_stmt() const;
    const PgQuery__ParseResult& tree() const { return *tree_; }

private:
    friend ParseResult parse_sql(std::string_view sql);
    struct Free {
        void operator()(PgQuery__ParseResult* p) const;
    };
    explicit ParseResult(PgQuery__ParseResult* tree) : tree_(tree) {}

    std::unique_ptr<PgQuery__ParseResult, Free> tree_;
};

// Parses any number of statements (the empty text gives none). Failure:
// "parsing SQL:\n{text}" over "Invalid statement: {library message}".
ParseResult parse_sql(std::string_view sql);

// The source slice of a parsed statement of `text` as a statement text
// (white space trimmed, ";" appended); ";" alone when the slice would cut a
// character.
std::string statement_slice_text(std::string_view text, const PgQuery__RawStmt& stmt);

// As parse_sql, with nothing for text that does not parse.
std::optional<ParseResult> try_parse_sql(std::string_view sql);

// The library's JSON rendering of the parse tree (pg_query_parse): the same
// tree as parse_sql's, with every field the parser fills, read without any
// protobuf conversion. Failure: as parse_sql.
nlohmann::json parse_sql_json(std::string_view sql);

// Calls `visit` with `message` and every message below it, depth first, in
// field order: a walk over any parse tree without naming its node types.
void visit_messages(const ProtobufCMessage* message, const std::function<void(const ProtobufCMessage&)>& visit);

// `sql` with every role its statements name as a role (an owner, a grantee,
// a policy's role, a default-privilege role) that `names` maps written as
// the mapped name, quoted; names elsewhere (a column called like a role)
// stay. SQL that does not parse is returned unchanged.
std::string rename_roles(std::string_view sql, const std::map<std::string, std::string>& names);

// ---- Scanning and splitting ---------------------------------------------------

// The scanner's tokens, owned. Each ScanToken has `start` and `end` (byte
// offsets, end exclusive) and `token` (PG_QUERY__TOKEN__*; "(" and ")" are
// ASCII_40 and ASCII_41). Comments and literals are tokens of their own, so a
// parenthesis inside one is never reported as a parenthesis token.
class ScanResult {
public:
    ScanResult(ScanResult&&) noexcept = default;
    ScanResult& operator=(ScanResult&&) noexcept = default;

    std::span<PgQuery__ScanToken* const> tokens() const { return pointers_; }

private:
    friend ScanResult scan_sql(std::string_view sql);
    ScanResult() = default;
    std::vector<PgQuery__ScanToken> tokens_;
    std::vector<PgQuery__ScanToken*> pointers_;  // into tokens_, which moves keep in place
};

// The scanner's tokens of `sql` (scan_tokens, sql/scan.hpp, in the library's
// token structs). Failure: "scanning SQL:\n{text}" over "Error scanning:
// {library message}".
ScanResult scan_sql(std::string_view sql);

// The name one scanned token of `sql` spells, read as the server reads it: a
// quoted identifier without its quotes and with its doubled quotes undone; an
// unquoted one, or a keyword that may stand as a name, folded to lower case.
// Absent for any other token (reserved keywords, literals, punctuation).
std::optional<std::string> scanned_name(const PgQuery__ScanToken& token, std::string_view sql);

// The text of each statement, in order, as the parser-based splitter cuts
// them (pg_query_split_with_parser): white space and comments before a
// statement belong to it, the ";" does not. Failure: "splitting SQL:\n{text}"
// over "Error splitting: {library message}".
std::vector<std::string> split_sql(std::string_view sql);

// Whether `sql` holds a '...' literal (not E'...', not dollar-quoted) with a
// backslash in it: text the server reads otherwise when
// standard_conforming_strings is off. Text the scanner rejects counts as
// holding one.
bool backslash_in_plain_literal(std::string_view sql);

// `sql` (a role's statements) with every PASSWORD '...' literal, inside
// dollar-quoted bodies too, replaced by a comment: what a plan shows and
// records. Shown so, the statement no longer runs. Text the scanner
// rejects that mentions a password is replaced whole.
std::string without_passwords(std::string_view sql);

// ---- Rendering parsed types ---------------------------------------------------

// A type as column comparison and generated column DDL write it:
// pg_catalog.int4 -> int4, my_type -> my_type, public.t -> "public"."t",
// numeric(10, 2) -> numeric(10,2), integer[3][] -> int4[][].
std::string type_name_text(const PgQuery__TypeName& type);

// One type modifier: an integer or string constant gives its text, anything
// else nothing.
std::optional<std::string> typmod_text(const PgQuery__Node& node);

// An option's value as written (`fillfactor = 70`, `'x'`, `true`): a
// number's or a string's text, "true" or "false"; empty for anything else.
std::string option_value(const PgQuery__Node* arg);

// The words (runs of non-white-space, Unicode white space) joined by single
// blanks; an all-blank text gives the empty text.
std::string collapse_whitespace(std::string_view text);

// The text with the white space between its tokens made single blanks (none
// at either end) and every token kept as written: a literal, a quoted name
// or a body keeps its own blanks and line breaks, which mean something.
// collapse_whitespace for a text the scanner cannot read.
std::string collapse_whitespace_between_tokens(std::string_view text);

// The `sval` of every String node among `nodes`, in order; other nodes are
// skipped.
std::vector<std::string> string_node_texts(std::span<PgQuery__Node* const> nodes);

// The names of a regclass literal as the server reads them: dotted parts,
// each unquoted and folded, or quoted and kept (`'"S".t'` -> S, t).
std::vector<std::string> literal_names(std::string_view text);

// The string constant under any casts (`'x'::regclass`), or null.
const PgQuery__String* string_constant(const PgQuery__Node* node);

}  // namespace kelm
