#pragma once
// Statement-level text operations shared by the planner's generators:
// splitting a definition into statements, its privilege, owner and schema
// comment statements, converting one privilege set into another, inverting
// one statement of the statement-set kinds (role memberships, default
// privileges, settings), and three small lookups.
//
// None of these fails: text the parser library rejects gives empty or absent
// results, and a statement that cannot be inverted gives an absent result
// that callers skip.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pg_query/pg_query.pb-c.h>

#include "db/live_inventory.hpp"

namespace kelm {

// Each statement trimmed and ended with one ";", empty pieces skipped. Falls
// back to cutting at every ";" when the parser's splitter rejects the text.
std::vector<std::string> statement_texts(std::string_view text);

// The GRANT and REVOKE statements on objects (not role grants), by the parser.
std::vector<std::string> grant_statements(std::string_view text);

// The whitespace-collapsed statements that begin with "grant " or "revoke ".
std::vector<std::string> privilege_statement_texts(const std::vector<std::string>& statements);

// Revocations of the `current` statements that grant or revoke anything
// `desired` does not (when invertible), then the `desired` statements that
// the remaining ones do not cover. Statements compare by their single
// privilege entries (privilege_entries), whatever their spelling; membership,
// not counts, decides.
std::vector<std::string> grant_diff_sql(const std::vector<std::string>& desired,
                                        const std::vector<std::string>& current);

// The same, split: what undoes the live statements the repository no longer
// holds, and what adds the repository's. An owner change runs between the
// two: ALTER ... OWNER makes every privilege held by the new owner its own
// (and hands the old owner's on), so a grant to the new owner is revoked
// before it, and a grant to the old owner made after it.
struct PrivilegeChanges {
    std::vector<std::string> undone;
    std::vector<std::string> added;
};
PrivilegeChanges privilege_change_sets(const std::vector<std::string>& desired,
                                       const std::vector<std::string>& current);

// privilege_change_sets of the grant and revoke statements of two texts.
PrivilegeChanges privilege_changes(std::string_view desired, std::string_view current);

// The inverse of one GRANT (a REVOKE) or REVOKE (a GRANT); a grant-option
// clause is cut so the whole privilege goes.
std::optional<std::string> invert_privilege_statement(std::string_view statement);

// The COMMENT ON statements of a text, in order.
std::vector<std::string> comment_statements(std::string_view text);

// The same COMMENT ON statement with its text replaced by null; none when the
// statement does not end in "is" and a string.
std::optional<std::string> comment_removal_sql(std::string_view statement);

// Comments of `current` whose target `desired` no longer comments, set to
// null, then every comment of `desired` that `current` does not hold.
std::vector<std::string> comment_changes(std::string_view desired, std::string_view current);

// The statements that define the object: all but its owner, privilege and
// comment statements, which have alterations of their own. None when the text
// does not parse.
std::optional<std::vector<std::string>> definition_statements(std::string_view text);

// The first ALTER ... OWNER TO statement.
std::optional<std::string> owner_statement(std::string_view text);

// The desired owner statement unless the live text has the same one; an
// owner statement that exists only live is never undone.
std::optional<std::string> owner_change_sql(std::string_view desired, std::string_view current);

// The first COMMENT ON SCHEMA statement.
std::optional<std::string> schema_comment_statement(std::string_view text);

// The first identifier written in double quotes, read by the scanner: its
// doubled quotes undone, quotes inside literals and comments not counted.
// Absent when there is none or the text cannot be scanned.
std::optional<std::string> first_quoted_identifier(std::string_view text);

// The name the text begins with (comments before it aside), as the server
// reads it: quoted or not, see `scanned_name`. Absent when the text begins
// with anything else or cannot be scanned.
std::optional<std::string> leading_identifier(std::string_view text);

// The operand type named `element` ("leftarg", "rightarg") among the DefElem
// nodes of a CREATE OPERATOR, or "none".
std::string operator_argument_type(std::span<PgQuery__Node* const> definition, std::string_view element);

// The table's live constraint names; an empty record when it has no entry.
TableConstraintNames live_table_constraints(const LiveConstraints& constraints, std::string_view schema,
                                            std::string_view table);

// Inversion handlers of the statement-set kinds.
std::optional<std::string> revoke_membership_sql(std::string_view statement);
std::optional<std::string> invert_default_privilege(std::string_view statement);
std::optional<std::string> reset_setting_sql(std::string_view statement);


}  // namespace kelm
