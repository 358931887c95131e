/*
 * Splits SQL text into statements and derives, from a desired and a live definition, the
 * statements that bring privileges, comments and owners in line, plus inversions of single
 * statements. Text is read through the parser or scanner where possible; text they reject gives an
 * empty or absent result, or a cruder textual reading, rather than an error. Privileges compare by
 * the entries privilege_entries gives: privilege_change_sets builds on invert_privilege_statement,
 * and privilege_changes and grant_diff_sql build on it. The inversion handlers at the end match
 * words in the blank-collapsed form handler_text makes instead of a parse tree.
 */
#include "plan/statements.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compare/comparison.hpp"
#include "compare/diff.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The text from its first token that is not a comment onward, so "-- note\ngrant ..." gives "grant
// ...". A text made only of comments, or one the scanner rejects, comes back whole.
std::string_view without_leading_comments(std::string_view text) {
    try {
        const auto scanned = scan_sql(text);
        for (const PgQuery__ScanToken* t : scanned.tokens()) {
            if (t->token != PG_QUERY__TOKEN__SQL_COMMENT && t->token != PG_QUERY__TOKEN__C_COMMENT) {
                return text.substr(static_cast<std::size_t>(t->start));
            }
        }
    } catch (const Error&) {
    }
    return text;
}

// Case-insensitive for ASCII letters only; every other byte, including those of multibyte
// characters, must match exactly, and strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Blanks are trimmed from both ends before the one ";" is appended, so " a " gives "a;".
std::string statement_text(std::string_view piece) { return fmt::format("{};", trim_white_space(piece)); }

// The normal form every statement-set handler works on: words joined by
// single blanks, no final semicolons or blanks.
std::string handler_text(std::string_view statement) {
    std::string t = collapse_whitespace_between_tokens(statement);
    while (!t.empty() && t.back() == ';') t.pop_back();
    // Trimmed after the semicolons go, so a blank that stood before them does not remain.
    return std::string(trim_white_space_end(t));
}

}  // namespace

std::vector<std::string> statement_texts(std::string_view text) {
    std::vector<std::string> pieces;
    try {
        pieces = split_sql(text);
    } catch (const Error&) {
        // The fallback cuts at every ";", also one inside a quoted string or a function body,
        // since the text is not tokenized: "a; b;" gives "a", " b" and an empty last piece, which
        // the loop below drops.
        pieces.clear();
        std::size_t from = 0;
        while (true) {
            std::size_t semi = text.find(';', from);
            pieces.emplace_back(text.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
            if (semi == std::string_view::npos) break;
            from = semi + 1;
        }
    }
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        // Pieces holding only blanks, such as the one after a final ";", are skipped.
        if (trim_white_space(piece).empty()) continue;
        out.push_back(statement_text(piece));
    }
    return out;
}

// The source text of every top-level statement of one node type; empty when
// the text does not parse.
static std::vector<std::string> statements_of_type(std::string_view text, PgQuery__Node__NodeCase type) {
    std::vector<std::string> out;
    auto parsed = try_parse_sql(text);
    if (!parsed) return out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        // Only top-level statements are compared; a statement nested inside another is never
        // returned on its own.
        if (raw->stmt && raw->stmt->node_case == type) out.push_back(statement_slice_text(text, *raw));
    }
    return out;
}

// The parser reads REVOKE as the same node type as GRANT, so both come back, in text order; role
// grants are a different node type and are left out.
std::vector<std::string> grant_statements(std::string_view text) {
    return statements_of_type(text, PG_QUERY__NODE__NODE_GRANT_STMT);
}

std::vector<std::string> privilege_statement_texts(const std::vector<std::string>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) {
        // By the parser, so that a grant is one however its keywords are
        // written and whatever comment comes before it; by its first word
        // only when it does not parse.
        auto parsed = try_parse_sql(s);
        // A text that parses is kept only when it is exactly one statement granting or revoking
        // privileges or role membership; several statements in one text, or any other kind, are
        // dropped without the first-word check below.
        if (parsed) {
            const auto stmts = parsed->stmts();
            if (stmts.size() == 1 && stmts.front()->stmt &&
                (stmts.front()->stmt->node_case == PG_QUERY__NODE__NODE_GRANT_STMT ||
                 stmts.front()->stmt->node_case == PG_QUERY__NODE__NODE_GRANT_ROLE_STMT)) {
                out.push_back(collapse_whitespace_between_tokens(without_leading_comments(s)));
            }
            continue;
        }
        // For text the parser rejects, the first blank-separated word decides, so a leading
        // comment here makes the statement drop out.
        std::string c = collapse_whitespace_between_tokens(s);
        const std::string_view first = std::string_view(c).substr(0, c.find(' '));
        if (iequals(first, "grant") || iequals(first, "revoke")) out.push_back(std::move(c));
    }
    return out;
}

namespace {

// A privilege entry (see privilege_entries) with its column, grant and grant
// option left out: the same privilege on the whole table, to the same grantee.
std::string privilege_on_whole_table(const std::string& entry) {
    // The column is set to null rather than removed, and nlohmann::json keeps object keys sorted,
    // so the dump equals that of the same table-wide entry however the original was written.
    nlohmann::json e = nlohmann::json::parse(entry);
    e["column"] = nullptr;
    e.erase("grant");
    e.erase("grant_option");
    return e.dump();
}

// The table-wide privileges the given statements touch: each entry whose "column" is null or
// missing, in the form privilege_on_whole_table gives, so a column entry can be looked up against
// it.
std::set<std::string> whole_table_privileges(const std::vector<std::string>& revokes) {
    std::set<std::string> out;
    for (const auto& r : revokes) {
        for (const auto& entry : privilege_entries(r)) {
            if (nlohmann::json::parse(entry).value("column", nlohmann::json()).is_null()) {
                out.insert(privilege_on_whole_table(entry));
            }
        }
    }
    return out;
}

}  // namespace

PrivilegeChanges privilege_change_sets(const std::vector<std::string>& desired,
                                       const std::vector<std::string>& current) {
    // Statements are matched by the single privilege entries they hold, so a
    // live grant spelled otherwise than the repository's (privileges or
    // grantees split, merged or reordered, `all`) stays untouched; a text
    // that does not parse matches only itself.
    std::set<std::string> wanted;
    // Every entry any desired statement holds, in a sorted set, so std::includes below can test
    // that one set lies inside another.
    for (const auto& d : desired) wanted.merge(privilege_entries(d));
    std::set<std::string> kept;
    PrivilegeChanges out;
    for (const auto& c : current) {
        const std::set<std::string> entries = privilege_entries(c);
        // A live statement stays when each of its entries is wanted somewhere; e.g. live "grant
        // select, insert on t to r" stays when the repository grants select and insert to r in two
        // statements. A live text with no entries stays only if desired holds the identical text.
        const bool keep = entries.empty() ? contains(desired, c)
                                          : std::includes(wanted.begin(), wanted.end(), entries.begin(), entries.end());
        if (keep) {
            kept.insert(entries.begin(), entries.end());
        } else if (auto inverse = invert_privilege_statement(c)) {
            out.undone.push_back(std::move(*inverse));
        }
    }
    // Revoking a privilege on a whole table revokes it on each column too:
    // a column grant kept through such a revoke is made again after it.
    const std::set<std::string> revoked = whole_table_privileges(out.undone);
    for (const auto& d : desired) {
        const std::set<std::string> entries = privilege_entries(d);
        // A desired statement counts as present when each of its entries is held by some kept live
        // statement; without entries, only an identical live text counts.
        const bool present = entries.empty() ? contains(current, d)
                                             : std::includes(kept.begin(), kept.end(), entries.begin(), entries.end());
        // Even when present, a statement with an entry whose table-wide form is being undone is
        // made again: keeping "grant select (a) on t to r" while "revoke select on t from r" is in
        // undone puts the column grant in added, to run after the revoke.
        if (!present || (!revoked.empty() && std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
                             return revoked.contains(privilege_on_whole_table(e));
                         }))) {
            out.added.push_back(d);
        }
    }
    return out;
}

std::vector<std::string> grant_diff_sql(const std::vector<std::string>& desired,
                                        const std::vector<std::string>& current) {
    // All undoing statements come before all adding ones in the single list, so a revoke never
    // runs after the grant that restores a column privilege it would cancel.
    PrivilegeChanges changes = privilege_change_sets(desired, current);
    for (auto& s : changes.added) changes.undone.push_back(std::move(s));
    return std::move(changes.undone);
}

// The scanner's tokens of a text, or nothing when it cannot be scanned.
static std::optional<ScanResult> try_scan(std::string_view text) {
    try {
        return scan_sql(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

// The role a text's owner statement gives the object; none without one.
std::optional<std::string> owner_named(std::string_view text) {
    // The owner statement found is parsed again on its own to read the role; for ALTER TABLE the
    // loop does not stop, so the last owner command in the statement decides.
    const auto statement = owner_statement(text);
    const auto parsed = statement ? try_parse_sql(*statement) : std::nullopt;
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    const PgQuery__RoleSpec* role = nullptr;
    if (node && node->node_case == PG_QUERY__NODE__NODE_ALTER_OWNER_STMT) {
        role = node->alter_owner_stmt->newowner;
    } else if (node && node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) {
        for (std::size_t i = 0; i < node->alter_table_stmt->n_cmds; ++i) {
            const PgQuery__Node* cmd = node->alter_table_stmt->cmds[i];
            if (cmd && cmd->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_CMD &&
                cmd->alter_table_cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_ChangeOwner) {
                role = cmd->alter_table_cmd->newowner;
            }
        }
    }
    // A role spec without a name counts as no owner, so no owner change is seen.
    if (!role || !role->rolename) return std::nullopt;
    return std::string(role->rolename);
}

// `grant` as the server leaves it once the object's owner goes from `from`
// to `to`: what it gives `from` it gives `to`.
std::string granted_after_owner_change(const std::string& grant, const std::string& from, const std::string& to) {
    const auto parsed = try_parse_sql(grant);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    // Anything but a grant or revoke statement, or text that does not parse or scan, comes back
    // unchanged; the caller takes an unchanged result to mean the old owner is not named.
    if (!node || node->node_case != PG_QUERY__NODE__NODE_GRANT_STMT) return grant;
    const auto scanned = try_scan(grant);
    if (!scanned) return grant;
    std::string out = grant;
    // From the last grantee back, so that earlier positions stay good.
    for (std::size_t i = node->grant_stmt->n_grantees; i-- > 0;) {
        const PgQuery__Node* grantee = node->grant_stmt->grantees[i];
        // Names are compared as the parser reads them, so a quoted name matches only its exact
        // spelling and an unquoted one its lowercase form.
        if (!grantee || grantee->node_case != PG_QUERY__NODE__NODE_ROLE_SPEC || !grantee->role_spec->rolename ||
            from != grantee->role_spec->rolename) {
            continue;
        }
        for (const PgQuery__ScanToken* t : scanned->tokens()) {
            // The grantee's parse location is the start of its name token; that whole token,
            // quotes included, is replaced by the quoted new owner, e.g. "grant select (c) on t to
            // a" with a going to b gives the same grant to b.
            if (t->start != grantee->role_spec->location) continue;
            out.replace(t->start, t->end - t->start, quote_ident(to));
            break;
        }
    }
    return out;
}

}  // namespace

PrivilegeChanges privilege_changes(std::string_view desired, std::string_view current) {
    const std::vector<std::string> wanted_grants = grant_statements(desired);
    const std::vector<std::string> held = grant_statements(current);
    PrivilegeChanges changes = privilege_change_sets(wanted_grants, held);
    const auto from = owner_named(current);
    const auto to = owner_named(desired);
    // Without an owner statement on both sides, or with the same role on both, the plain sets are
    // the answer.
    if (!from || !to || *from == *to) return changes;
    // The server hands the old owner's grants to itself on columns to the new
    // owner with the object: one the repository keeps for the old owner is
    // made again after the owner changes, and what the new owner got from
    // it and is not to hold is revoked then.
    std::set<std::string> wanted;
    for (const auto& d : wanted_grants) wanted.merge(privilege_entries(d));
    // An empty entry set (a text privilege_entries cannot read) never qualifies, so unreadable
    // statements take no part in the owner handling.
    auto holds_all = [&](const std::set<std::string>& entries) {
        return !entries.empty() && std::includes(wanted.begin(), wanted.end(), entries.begin(), entries.end());
    };
    for (const auto& statement : held) {
        const std::string moved = granted_after_owner_change(statement, *from, *to);
        // Only live statements that name the old owner as a grantee and that the repository still
        // wants in full go on.
        if (moved == statement || !holds_all(privilege_entries(statement))) continue;
        const std::set<std::string> entries = privilege_entries(statement);
        // Only column-level grants are handled; a statement with any table-wide entry is skipped.
        const bool on_columns = std::all_of(entries.begin(), entries.end(), [](const std::string& entry) {
            const nlohmann::json parsed = nlohmann::json::parse(entry);
            const auto column = parsed.find("column");
            return column != parsed.end() && !column->is_null();
        });
        if (!on_columns) continue;
        // With the owner going from a to b and "grant select (c) on t to a" live and wanted, this
        // grant is added again, followed, unless the repository also grants the same to b, by
        // "revoke select (c) on t from b".
        changes.added.push_back(statement);
        if (holds_all(privilege_entries(moved))) continue;
        if (auto revoke = invert_privilege_statement(moved)) changes.added.push_back(std::move(*revoke));
    }
    return changes;
}

std::optional<std::string> invert_privilege_statement(std::string_view s) {
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(s));
    } catch (const Error&) {
        return std::nullopt;
    }
    struct Tok {
        std::size_t start, end;
        int token;
        std::string_view text;
    };
    std::vector<Tok> tokens;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        // Offsets are clamped into the text, end never below start, so the substr calls below stay
        // within s.
        auto start = std::min<std::size_t>(t->start, s.size());
        auto end = std::min<std::size_t>(std::max<std::size_t>(t->end, start), s.size());
        tokens.push_back({start, end, t->token, s.substr(start, end - start)});
    }
    if (tokens.empty()) return std::nullopt;

    std::string_view keyword, sought, replacement;
    // The first real token decides the direction; a statement beginning with anything but grant or
    // revoke cannot be inverted.
    if (iequals(tokens[0].text, "grant")) {
        keyword = "revoke", sought = "to", replacement = "from";
    } else if (iequals(tokens[0].text, "revoke")) {
        keyword = "grant", sought = "from", replacement = "to";
    } else {
        return std::nullopt;
    }

    const Tok* preposition = nullptr;
    std::optional<std::size_t> with_start;
    // Parenthesis depth, so that a "to", "from" or "with" inside a column list or an argument list
    // is not taken for a clause of the statement.
    int depth = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        const Tok& t = tokens[i];
        if (t.token == PG_QUERY__TOKEN__ASCII_40) {
            ++depth;
            continue;
        }
        if (t.token == PG_QUERY__TOKEN__ASCII_41) {
            --depth;
            continue;
        }
        if (depth != 0) continue;
        // The first top-level "to" (for a grant) or "from" (for a revoke) ends the privilege part;
        // a "with" whose second next token is "option" marks where the grantee list ends, for
        // grant and admin option alike.
        if (!preposition && iequals(t.text, sought)) {
            preposition = &t;
        } else if (iequals(t.text, "with") && i + 2 < tokens.size() && iequals(tokens[i + 2].text, "option")) {
            with_start = t.start;
        }
    }
    if (!preposition) return std::nullopt;

    // The grantee list ends before the option clause, else at the last ";", else at the end with
    // trailing blanks trimmed.
    std::size_t end;
    if (with_start) {
        end = *with_start;
    } else if (auto semi = s.rfind(';'); semi != std::string_view::npos) {
        end = semi;
    } else {
        end = trim_white_space_end(s).size();
    }
    // Offsets out of order mean a token layout this reading does not follow; nothing is returned
    // then.
    if (preposition->start < tokens[0].end || end < preposition->end) return std::nullopt;
    // The text between the first token and the preposition is kept as written, comments included:
    // "grant select on t to r with grant option;" gives "revoke select on t from r;".
    return fmt::format("{}{}{}{};", keyword, s.substr(tokens[0].end, preposition->start - tokens[0].end), replacement,
                       trim_white_space_end(s.substr(preposition->end, end - preposition->end)));
}

std::vector<std::string> comment_statements(std::string_view text) {
    return statements_of_type(text, PG_QUERY__NODE__NODE_COMMENT_STMT);
}

std::optional<std::string> comment_removal_sql(std::string_view statement) {
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(statement));
    } catch (const Error&) {
        return std::nullopt;
    }
    std::vector<const PgQuery__ScanToken*> tokens;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        tokens.push_back(t);
    }
    while (!tokens.empty() && tokens.back()->token == PG_QUERY__TOKEN__ASCII_59) tokens.pop_back();
    if (tokens.size() < 2) return std::nullopt;
    const auto* literal = tokens[tokens.size() - 1];
    const auto* is = tokens[tokens.size() - 2];
    // Only a comment whose text is a string constant, plain or U&'...', can be removed; "is null"
    // ends in another token, so a comment already null yields none.
    if ((literal->token != PG_QUERY__TOKEN__SCONST && literal->token != PG_QUERY__TOKEN__USCONST) ||
        is->token != PG_QUERY__TOKEN__IS) {
        return std::nullopt;
    }
    // Everything before the string is kept and "null" put in its place: "comment on table t is
    // 'x';" gives "comment on table t is null;".
    return fmt::format("{} null;", trim_white_space(statement.substr(0, std::min<std::size_t>(literal->start, statement.size()))));
}

std::vector<std::string> comment_changes(std::string_view desired, std::string_view current) {
    const auto d = comment_statements(desired);
    const auto c = comment_statements(current);
    // Two comments have the same target when their removals say the same.
    auto same_target = [](const std::string& a, const std::string& b) {
        // A comment whose removal cannot be formed matches nothing, itself included.
        auto x = comment_removal_sql(a);
        auto y = comment_removal_sql(b);
        return x && y && same_sql(*x, *y);
    };
    std::vector<std::string> out;
    for (const auto& live : c) {
        // A live comment whose target the repository still comments is not set to null first, even
        // when its text differs; the new text is added below.
        if (std::any_of(d.begin(), d.end(), [&](const std::string& s) { return same_target(s, live); })) continue;
        // A live comment with no removal form is left alone.
        if (auto removal = comment_removal_sql(live)) out.push_back(std::move(*removal));
    }
    for (const auto& wanted : d) {
        // Matched by the whole statement, text included: a desired comment identical to a live one
        // adds nothing, a changed text on the same target is written again.
        if (std::none_of(c.begin(), c.end(), [&](const std::string& s) { return same_sql(s, wanted); })) {
            out.push_back(wanted);
        }
    }
    return out;
}

std::optional<std::vector<std::string>> definition_statements(std::string_view text) {
    auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    std::vector<std::string> out;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        // REVOKE has the GRANT node type, so both are skipped here along with comments and ALTER
        // ... OWNER statements.
        if (node->node_case == PG_QUERY__NODE__NODE_GRANT_STMT || node->node_case == PG_QUERY__NODE__NODE_COMMENT_STMT ||
            node->node_case == PG_QUERY__NODE__NODE_ALTER_OWNER_STMT) {
            continue;
        }
        const std::string statement = statement_slice_text(text, *raw);
        // An ALTER TABLE is skipped only when its one command is the owner change; one that also
        // does other things is kept here whole, owner change included.
        if (node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT && owner_statement(statement) &&
            node->alter_table_stmt->n_cmds == 1) {
            continue;
        }
        out.push_back(statement);
    }
    return out;
}

// Owner changes come as either node: ALTER TABLE carries one as a command, other kinds as ALTER
// ... OWNER. The whole statement is returned, any other commands in it included.
std::optional<std::string> owner_statement(std::string_view text) {
    auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        if (!node) continue;
        if (node->node_case == PG_QUERY__NODE__NODE_ALTER_OWNER_STMT) return statement_slice_text(text, *raw);
        if (node->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_STMT) {
            const auto* alter = node->alter_table_stmt;
            for (std::size_t i = 0; i < alter->n_cmds; ++i) {
                const PgQuery__Node* cmd = alter->cmds[i];
                if (cmd && cmd->node_case == PG_QUERY__NODE__NODE_ALTER_TABLE_CMD &&
                    cmd->alter_table_cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_ChangeOwner) {
                    return statement_slice_text(text, *raw);
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> owner_change_sql(std::string_view desired, std::string_view current) {
    auto o = owner_statement(desired);
    if (!o) return std::nullopt;
    // Compared as source text, so the same owner written with other case or spacing yields the
    // desired statement again; a live text without an owner statement never equals a present one.
    if (owner_statement(current) == o) return std::nullopt;
    return o;
}

std::optional<std::string> schema_comment_statement(std::string_view text) {
    auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        const PgQuery__Node* node = raw->stmt;
        // Only COMMENT ON SCHEMA; comments on other objects are passed over.
        if (node && node->node_case == PG_QUERY__NODE__NODE_COMMENT_STMT &&
            node->comment_stmt->objtype == PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA) {
            return statement_slice_text(text, *raw);
        }
    }
    return std::nullopt;
}

std::optional<std::string> first_quoted_identifier(std::string_view text) {
    const std::optional<ScanResult> scanned = try_scan(text);
    if (!scanned) return std::nullopt;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        // A quoted identifier is an IDENT token whose first byte is a double quote; unquoted
        // identifiers, and tokens whose offset lies outside the text, are passed over.
        if (t->token != PG_QUERY__TOKEN__IDENT || t->start < 0 || static_cast<std::size_t>(t->start) >= text.size() ||
            text[t->start] != '"') {
            continue;
        }
        return scanned_name(*t, text);
    }
    return std::nullopt;
}

std::optional<std::string> leading_identifier(std::string_view text) {
    const std::optional<ScanResult> scanned = try_scan(text);
    if (!scanned) return std::nullopt;
    for (const PgQuery__ScanToken* t : scanned->tokens()) {
        if (t->token == PG_QUERY__TOKEN__SQL_COMMENT || t->token == PG_QUERY__TOKEN__C_COMMENT) continue;
        // The first token that is not a comment goes to scanned_name whatever its kind; what a
        // token that is no name yields is left to scanned_name.
        return scanned_name(*t, text);
    }
    return std::nullopt;
}

std::string operator_argument_type(std::span<PgQuery__Node* const> definition, std::string_view element) {
    // The element name matches without regard to ASCII case; an element of that name whose value
    // is not a type name is passed over and the search goes on. "none" is how an operator
    // signature writes a missing operand.
    for (const PgQuery__Node* node : definition) {
        if (!node || node->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
        const auto* def = node->def_elem;
        if (!def->defname || !iequals(def->defname, element)) continue;
        if (def->arg && def->arg->node_case == PG_QUERY__NODE__NODE_TYPE_NAME) {
            return type_name_text(*def->arg->type_name);
        }
    }
    return "none";
}

TableConstraintNames live_table_constraints(const LiveConstraints& constraints, std::string_view schema,
                                            std::string_view table) {
    auto it = constraints.find(TableName{std::string(schema), std::string(table)});
    if (it == constraints.end()) return {};
    // The record is returned by value; a table without an entry gets a default-constructed one.
    return it->second;
}

std::optional<std::string> revoke_membership_sql(std::string_view statement) {
    // Works on the normal form: "grant r to u with admin option;" becomes "grant r to u", whose
    // rest "r to u" splits at the first " to " into "revoke r from u;". The option is cut so the
    // whole membership goes; 6 below is the length of "grant ".
    std::string t = handler_text(statement);
    constexpr std::string_view admin = " with admin option";
    if (t.ends_with(admin)) t.resize(t.size() - admin.size());
    if (!t.starts_with("grant ")) return std::nullopt;
    std::string_view rest = std::string_view(t).substr(6);
    auto to = rest.find(" to ");
    if (to == std::string_view::npos) return std::nullopt;
    return fmt::format("revoke {} from {};", rest.substr(0, to), rest.substr(to + 4));
}

std::optional<std::string> invert_default_privilege(std::string_view statement) {
    std::string t = handler_text(statement);
    std::string_view v = t;
    // The first " grant " is sought before any " revoke ", and all before it is kept as prefix:
    // "alter default privileges in schema s grant select on tables to r" gives "alter default
    // privileges in schema s revoke select on tables from r;". 7 and 8 are the lengths of " grant
    // " and " revoke ".
    if (auto g = v.find(" grant "); g != std::string_view::npos) {
        auto prefix = v.substr(0, g), rest = v.substr(g + 7);
        auto to = rest.find(" to ");
        if (to == std::string_view::npos) return std::nullopt;
        return fmt::format("{} revoke {} from {};", prefix, rest.substr(0, to), rest.substr(to + 4));
    }
    if (auto r = v.find(" revoke "); r != std::string_view::npos) {
        auto prefix = v.substr(0, r), rest = v.substr(r + 8);
        auto from = rest.find(" from ");
        if (from == std::string_view::npos) return std::nullopt;
        return fmt::format("{} grant {} to {};", prefix, rest.substr(0, from), rest.substr(from + 6));
    }
    return std::nullopt;
}

std::optional<std::string> reset_setting_sql(std::string_view statement) {
    std::string t = handler_text(statement);
    std::string_view v = t;
    // The first " set " splits the statement and the name runs to the next blank: "alter role r
    // set work_mem = '64MB'" gives "alter role r reset work_mem;". 5 is the length of " set ".
    auto set = v.find(" set ");
    if (set == std::string_view::npos) return std::nullopt;
    auto after = v.substr(set + 5);
    // Words are single-blank separated after collapsing.
    auto name = after.substr(0, after.find(' '));
    if (name.empty()) return std::nullopt;
    return fmt::format("{} reset {};", v.substr(0, set), name);
}

}  // namespace kelm
