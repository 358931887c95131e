/*
 * Wraps the parser library for the rest of kelm and rewrites SQL text with its help. Parsing goes
 * through packed_parse_tree, which keeps each thread's recent serialised trees in recent_parses,
 * and parse_sql unpacks a fresh tree from those bytes on every call. Scanning goes through
 * scan_tokens, and its tokens are repacked as library structs in a ScanResult. The text rewrites
 * (rename_roles, without_passwords, collapse_whitespace_between_tokens) find byte offsets in those
 * tokens or parse trees and then edit the original text at them. Every path that hands text to the
 * library refuses a NUL byte first.
 */
#include "sql/sql.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <pg_query.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/scan.hpp"

namespace kelm {
namespace {

// The library reads NUL-terminated text: a NUL byte inside would silently cut
// the text short, so two texts differing after one would look alike. Such
// text is refused instead.
void refuse_nul(std::string_view sql) {
    // `nul` is a byte offset into `sql`, not a character count.
    if (auto nul = sql.find('\0'); nul != std::string_view::npos) {
        throw Error(fmt::format("nul byte found in provided data at position: {}", nul));
    }
}

// The copy gives the library a terminated string, since a string_view may not end in a NUL.
std::string c_text(std::string_view sql) {
    refuse_nul(sql);
    return std::string(sql);
}

// Owners of the library's own result structs, released on every path.
struct ProtobufParse {
    PgQueryProtobufParseResult r;
    ~ProtobufParse() { pg_query_free_protobuf_parse_result(r); }
};
struct JsonParse {
    PgQueryParseResult r;
    ~JsonParse() { pg_query_free_parse_result(r); }
};
struct Split {
    PgQuerySplitResult r;
    ~Split() { pg_query_free_split_result(r); }
};

// Falls back to a fixed message when the library gave no error struct or one without a message.
const char* message_of(const PgQueryError* e) { return e && e->message ? e->message : "unknown error"; }

// The planner asks for one object's tree once per question it has about it
// (its columns, each default and comment, grants, owner), and parsing with
// the library's serialisation is nearly all of a parse's cost: the last few
// texts parsed on each thread keep their serialised trees. Long texts are
// left out, so what is kept stays small.
class RecentParses {
public:
    // A linear search over 16 slots; comparing sizes first skips most string compares. The pointer
    // stays valid only until keep() reuses that slot.
    const std::string* find(std::string_view text) const {
        for (const auto& [key, packed] : entries_) {
            if (key.size() == text.size() && key == text) return &packed;
        }
        return nullptr;
    }
    // Slots are reused in a ring: after 16 keeps next_ is back at 0, so the 17th text replaces the
    // first one kept.
    void keep(std::string_view text, const std::string& packed) {
        if (text.size() > kLongestKept) return;
        entries_[next_] = {std::string(text), packed};
        next_ = (next_ + 1) % entries_.size();
    }

private:
    // 64 KiB; a longer text is parsed again on every call.
    static constexpr std::size_t kLongestKept = 64 * 1024;
    std::array<std::pair<std::string, std::string>, 16> entries_;
    std::size_t next_ = 0;
};

// One cache per thread, so no lock is needed, and a thread never sees another's entries.
thread_local RecentParses recent_parses;

// Only successful parses reach keep(), so a failing text is parsed and throws again each time. The
// cached bytes are returned by copy, so the caller keeps them even after the slot is reused.
std::string packed_parse_tree(std::string_view sql) {
    // Looking up before refuse_nul is harmless, because a text with a NUL byte throws in c_text
    // and is never kept.
    if (const std::string* kept = recent_parses.find(sql)) return *kept;
    const std::string text = c_text(sql);
    ProtobufParse parsed{pg_query_parse_protobuf(text.c_str())};
    if (parsed.r.error) throw Error(fmt::format("Invalid statement: {}", message_of(parsed.r.error)));
    std::string packed(parsed.r.parse_tree.data, parsed.r.parse_tree.len);
    recent_parses.keep(sql, packed);
    return packed;
}

}  // namespace

// Always quotes and doubles each inner quote, so a"b becomes "a""b", and an empty name becomes "".
std::string quote_ident(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Both parts are quoted, even plain lower-case names.
std::string qualified_name(std::string_view schema, std::string_view name) {
    return fmt::format("{}.{}", quote_ident(schema), quote_ident(name));
}

std::string quote_literal(std::string_view text) {
    // A plain literal reads a backslash as an escape when the server has
    // standard_conforming_strings off, so a value ending in a backslash would
    // close the literal early. The E'' form means the same on every server;
    // values without a backslash keep the plain form, so the SQL written for
    // them (and what is fingerprinted from it) does not change.
    const bool escape_form = text.find('\\') != std::string_view::npos;
    // Worked cases: O'Brien gives 'O''Brien', and a\b gives E'a\\b', where the backslash is
    // doubled only in the E form.
    std::string doubled;
    doubled.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '\'' || (escape_form && c == '\\')) doubled += c;
        doubled += c;
    }
    return fmt::format("{}'{}'", escape_form ? "E" : "", doubled);
}

std::vector<std::string> quote_idents(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(quote_ident(name));
    return out;
}

// Frees a tree unpacked by pg_query__parse_result__unpack; the null allocator argument selects
// protobuf-c's default one.
void ParseResult::Free::operator()(PgQuery__ParseResult* p) const { pg_query__parse_result__free_unpacked(p, nullptr); }

// Null when the text held no statement or the first entry is missing.
const PgQuery__Node* ParseResult::first_stmt() const {
    if (tree_->n_stmts == 0 || !tree_->stmts[0]) return nullptr;
    return tree_->stmts[0]->stmt;
}

// Each call unpacks its own tree from the packed bytes, so the cache shares no tree between
// ParseResults. Errors get the SQL attached as context.
ParseResult parse_sql(std::string_view sql) {
    return with_context([&] { return fmt::format("parsing SQL:\n{}", sql); }, [&] {
        const std::string packed = packed_parse_tree(sql);
        PgQuery__ParseResult* tree = pg_query__parse_result__unpack(
            nullptr, packed.size(), reinterpret_cast<const uint8_t*>(packed.data()));
        if (!tree) throw Error("Invalid statement: the parse tree could not be decoded");
        return ParseResult(tree);
    });
}

// A negative location counts as 0, and a length of 0 means up to the end of the text; both bounds
// are clamped to the text. For example, location 10 and length 5 in a 12-byte text give bytes 10
// to 12. A bound inside a UTF-8 character yields a bare ";".
std::string statement_slice_text(std::string_view text, const PgQuery__RawStmt& stmt) {
    const std::size_t start = std::min<std::size_t>(stmt.stmt_location < 0 ? 0 : stmt.stmt_location, text.size());
    const std::size_t end =
        stmt.stmt_len == 0 ? text.size() : std::min<std::size_t>(start + stmt.stmt_len, text.size());
    if (!is_char_boundary(text, start) || !is_char_boundary(text, end)) return ";";
    return fmt::format("{};", trim_white_space(text.substr(start, end - start)));
}

// Only kelm's Error becomes nullopt; any other exception still propagates.
std::optional<ParseResult> try_parse_sql(std::string_view sql) {
    try {
        return parse_sql(sql);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Builds a_b_label in at most 63 bytes: `available` leaves room for the label and two underscores,
// and the longer part loses one byte at a time, with ties taken from b. Trace: parts of 40 and 30
// bytes with label "fkey" give available 57, which ends at 29 and 28 bytes, for a 63-byte name.
std::string server_chosen_name(std::string_view a, std::string_view b, std::string_view label) {
    constexpr std::size_t kMaxName = 63;
    const std::size_t available = kMaxName - label.size() - 2;
    std::size_t first = a.size(), second = b.size();
    while (first + second > available) {
        if (first > second) {
            --first;
        } else {
            --second;
        }
    }
    // Backs the cut off to the start of a UTF-8 character, so the result can be a few bytes under
    // 63 but never holds a split character.
    auto clip = [](std::string_view name, std::size_t n) {
        while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
        return std::string(name.substr(0, n));
    };
    return clip(a, first) + "_" + clip(b, second) + "_" + std::string(label);
}

// Walks every message reachable through message-typed fields, depth first, with a parent visited
// before its children. It works generically from protobuf-c descriptors rather than from node
// types, and null children are skipped.
void visit_messages(const ProtobufCMessage* message, const std::function<void(const ProtobufCMessage&)>& visit) {
    if (!message) return;
    visit(*message);
    const ProtobufCMessageDescriptor& descriptor = *message->descriptor;
    const char* base = reinterpret_cast<const char*>(message);
    for (unsigned i = 0; i < descriptor.n_fields; ++i) {
        const ProtobufCFieldDescriptor& field = descriptor.fields[i];
        if (field.type != PROTOBUF_C_TYPE_MESSAGE) continue;
        if (field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
            // Only the member the case names is set.
            if (*reinterpret_cast<const uint32_t*>(base + field.quantifier_offset) != field.id) continue;
        }
        if (field.label == PROTOBUF_C_LABEL_REPEATED) {
            // For a repeated field, quantifier_offset holds the element count and offset holds the
            // pointer to the array.
            const std::size_t count = *reinterpret_cast<const std::size_t*>(base + field.quantifier_offset);
            auto* const* items = *reinterpret_cast<ProtobufCMessage* const* const*>(base + field.offset);
            for (std::size_t k = 0; k < count; ++k) visit_messages(items[k], visit);
        } else {
            visit_messages(*reinterpret_cast<ProtobufCMessage* const*>(base + field.offset), visit);
        }
    }
}

// Works in two passes. The parse tree finds each RoleSpec written as a name that is a key in
// `names`, keyed by its byte location. The scan then finds the token starting at each location and
// replaces it. Role keywords are not ROLESPEC_CSTRING specs, so they stay untouched, and an
// unparseable text comes back unchanged.
std::string rename_roles(std::string_view sql, const std::map<std::string, std::string>& names) {
    const auto parsed = try_parse_sql(sql);
    if (!parsed) return std::string(sql);
    std::map<std::size_t, const std::string*> renamed;  // by location
    visit_messages(&parsed->tree().base, [&](const ProtobufCMessage& m) {
        if (m.descriptor != &pg_query__role_spec__descriptor) return;
        const auto& spec = reinterpret_cast<const PgQuery__RoleSpec&>(m);
        if (spec.roletype != PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING || !spec.rolename || spec.location < 0) return;
        if (auto it = names.find(spec.rolename); it != names.end()) renamed.emplace(spec.location, &it->second);
    });
    if (renamed.empty()) return std::string(sql);
    std::string out(sql);
    const ScanResult scanned = scan_sql(sql);
    const auto tokens = scanned.tokens();
    // Replacing from the last token backwards keeps every earlier token's offsets valid, even when
    // a new name has a different length.
    for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
        auto it = renamed.find(static_cast<std::size_t>((*t)->start));
        if (it == renamed.end()) continue;
        // The new name is always written quoted, so its case and any odd characters survive.
        out.replace((*t)->start, (*t)->end - (*t)->start, quote_ident(*it->second));
    }
    return out;
}

// Unlike parse_sql, this path skips the cache. A null tree reads as an empty object, and parse()
// with exceptions off marks bad JSON as discarded rather than throwing.
nlohmann::json parse_sql_json(std::string_view sql) {
    return with_context([&] { return fmt::format("parsing SQL:\n{}", sql); }, [&] {
        const std::string text = c_text(sql);
        JsonParse parsed{pg_query_parse(text.c_str())};
        if (parsed.r.error) throw Error(fmt::format("Invalid statement: {}", message_of(parsed.r.error)));
        nlohmann::json tree = nlohmann::json::parse(parsed.r.parse_tree ? parsed.r.parse_tree : "{}", nullptr, false);
        if (tree.is_discarded()) throw Error("Invalid statement: the parse tree could not be decoded");
        return tree;
    });
}

ScanResult scan_sql(std::string_view sql) {
    return with_context([&] { return fmt::format("scanning SQL:\n{}", sql); }, [&] {
        // Checked here so a NUL byte gets this file's message, reporting the position, rather than
        // scan_tokens' line-based one.
        refuse_nul(sql);
        std::vector<ScannedToken> scanned;
        try {
            scanned = scan_tokens(sql);
        } catch (const ScanError& e) {
            throw Error(fmt::format("Error scanning: {}", e.what()));
        }
        ScanResult result;
        result.tokens_.reserve(scanned.size());
        for (const ScannedToken& t : scanned) {
            PgQuery__ScanToken token = PG_QUERY__SCAN_TOKEN__INIT;
            token.start = static_cast<int32_t>(t.start);
            token.end = static_cast<int32_t>(t.end);
            token.token = static_cast<PgQuery__Token>(t.kind);
            token.keyword_kind = static_cast<PgQuery__KeywordKind>(t.keyword_kind);
            result.tokens_.push_back(token);
        }
        // The pointers are taken only after tokens_ is complete, so no later push_back can move
        // the tokens they point to.
        for (auto& token : result.tokens_) result.pointers_.push_back(&token);
        return result;
    });
}

// A quoted identifier loses its outer quotes and has each "" collapsed, so "A""b" gives A"b, with
// case kept. An unquoted identifier or non-reserved keyword is case-folded. Reserved keywords and
// all other tokens give nullopt. Token bounds are clamped to the text.
std::optional<std::string> scanned_name(const PgQuery__ScanToken& token, std::string_view sql) {
    const auto start = std::min<std::size_t>(token.start < 0 ? 0 : token.start, sql.size());
    const auto end = std::min<std::size_t>(std::max<std::size_t>(token.end < 0 ? 0 : token.end, start), sql.size());
    const std::string_view text = sql.substr(start, end - start);
    if (token.token == PG_QUERY__TOKEN__IDENT && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string name;
        const std::string_view inner = text.substr(1, text.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            name += inner[i];
            if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
        }
        return name;
    }
    const bool word = token.token == PG_QUERY__TOKEN__IDENT ||
                      (token.keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD &&
                       token.keyword_kind != PG_QUERY__KEYWORD_KIND__RESERVED_KEYWORD);
    if (!word || text.empty()) return std::nullopt;
    // The server folds only ASCII letters of unquoted names.
    return fold_ascii_case(text);
}

std::string without_passwords(std::string_view sql) {
    if (fold_ascii_case(sql).find("password") == std::string::npos) return std::string(sql);
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(sql));
    } catch (const Error&) {
        return "-- (statements that set a password; not shown)";
    }
    std::string out;
    std::size_t copied = 0;
    const auto tokens = scanned->tokens();
    auto span = [&](std::size_t i) {
        const auto start = std::min<std::size_t>(tokens[i]->start < 0 ? 0 : tokens[i]->start, sql.size());
        const auto end = std::min<std::size_t>(std::max<std::size_t>(tokens[i]->end < 0 ? 0 : tokens[i]->end, start),
                                               sql.size());
        return std::pair{start, end};
    };
    // Copies the untouched bytes up to `start`, then the substitute. It relies on being called
    // with rising offsets, which the token loop gives.
    auto replace = [&](std::size_t start, std::size_t end, std::string_view with) {
        out.append(sql.substr(copied, start - copied));
        out.append(with);
        copied = end;
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto [start, end] = span(i);
        if (tokens[i]->token == PG_QUERY__TOKEN__PASSWORD && i + 1 < tokens.size() &&
            tokens[i + 1]->token == PG_QUERY__TOKEN__SCONST) {
            const auto [value_start, value_end] = span(i + 1);
            replace(value_start, value_end, "/* not shown */");
            ++i;
        } else if (tokens[i]->token == PG_QUERY__TOKEN__SCONST && sql[start] == '$') {
            // A dollar-quoted body (a role created inside a DO block).
            const std::string_view literal = sql.substr(start, end - start);
            // For $x$body$x$, tag_end is 2 and tag is 3, so the body is the 4 bytes at offset 3. A
            // literal shorter than twice its tag is left as is.
            const std::size_t tag_end = literal.find('$', 1);
            if (tag_end == std::string_view::npos || literal.size() < 2 * (tag_end + 1)) continue;
            const std::size_t tag = tag_end + 1;
            // If the body cannot be scanned, it is replaced by the note instead.
            const std::string body = without_passwords(literal.substr(tag, literal.size() - 2 * tag));
            replace(start + tag, end - tag, body);
        }
    }
    out.append(sql.substr(copied));
    return out;
}

// Only literals starting with a single quote count, so E'..' and dollar-quoted literals are
// excluded. A text that cannot be scanned counts as true.
bool backslash_in_plain_literal(std::string_view sql) {
    if (sql.find('\\') == std::string_view::npos) return false;
    try {
        const ScanResult scanned = scan_sql(sql);
        for (const PgQuery__ScanToken* t : scanned.tokens()) {
            if (t->token != PG_QUERY__TOKEN__SCONST) continue;
            const std::string_view literal = sql.substr(t->start, t->end - t->start);
            if (literal.starts_with('\'') && literal.find('\\') != std::string_view::npos) return true;
        }
        return false;
    } catch (const Error&) {
        return true;
    }
}

// Uses the parser-based splitter, so a text that does not parse throws. Each statement is the raw
// slice the library reports, after checking that its bounds lie inside the text.
std::vector<std::string> split_sql(std::string_view sql) {
    return with_context([&] { return fmt::format("splitting SQL:\n{}", sql); }, [&] {
        const std::string text = c_text(sql);
        Split split{pg_query_split_with_parser(text.c_str())};
        if (split.r.error) throw Error(fmt::format("Error splitting: {}", message_of(split.r.error)));
        std::vector<std::string> statements;
        statements.reserve(static_cast<std::size_t>(split.r.n_stmts));
        for (int i = 0; i < split.r.n_stmts; ++i) {
            const PgQuerySplitStmt* s = split.r.stmts[i];
            const auto start = static_cast<std::size_t>(s->stmt_location);
            const auto len = static_cast<std::size_t>(s->stmt_len);
            if (s->stmt_location < 0 || s->stmt_len < 0 || start > text.size() || len > text.size() - start) {
                throw Error("Error splitting: statement bounds outside the text");
            }
            statements.push_back(text.substr(start, len));
        }
        return statements;
    });
}

// Only integer and string constants give text; an integer constant with no value struct reads as
// "0".
std::optional<std::string> typmod_text(const PgQuery__Node& node) {
    if (node.node_case != PG_QUERY__NODE__NODE_A_CONST || !node.a_const) return std::nullopt;
    const PgQuery__AConst& c = *node.a_const;
    switch (c.val_case) {
        case PG_QUERY__A__CONST__VAL_IVAL:
            return c.ival ? std::to_string(c.ival->ival) : std::string("0");
        case PG_QUERY__A__CONST__VAL_SVAL:
            return c.sval && c.sval->sval ? std::string(c.sval->sval) : std::string();
        default:
            return std::nullopt;
    }
}

// Nodes that are not strings are skipped, so the result can be shorter than `nodes`.
std::vector<std::string> string_node_texts(std::span<PgQuery__Node* const> nodes) {
    std::vector<std::string> out;
    out.reserve(nodes.size());
    for (const PgQuery__Node* node : nodes) {
        if (node && node->node_case == PG_QUERY__NODE__NODE_STRING && node->string) {
            out.emplace_back(node->string->sval ? node->string->sval : "");
        }
    }
    return out;
}

// Splits a dotted name: quoted parts are kept as written, with "" read as ", and other characters
// are lower-cased. Sch."My.T" gives {"sch", "My.T"}. An empty text gives one empty part, and a
// trailing dot gives an empty last part.
std::vector<std::string> literal_names(std::string_view text) {
    std::vector<std::string> out;
    std::string part;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                part += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == '.' && !quoted) {
            out.push_back(std::move(part));
            part.clear();
        } else {
            part += quoted ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    out.push_back(std::move(part));
    return out;
}

// Looks through any chain of casts, so 'x'::text yields the string node for x; anything else gives
// null.
const PgQuery__String* string_constant(const PgQuery__Node* node) {
    while (node && node->node_case == PG_QUERY__NODE__NODE_TYPE_CAST) node = node->type_cast->arg;
    if (node && node->node_case == PG_QUERY__NODE__NODE_A_CONST && node->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL) {
        return node->a_const->sval;
    }
    return nullptr;
}

// Other node kinds and a null argument give an empty string.
std::string option_value(const PgQuery__Node* arg) {
    if (!arg) return {};
    switch (arg->node_case) {
        case PG_QUERY__NODE__NODE_INTEGER: return std::to_string(arg->integer->ival);
        case PG_QUERY__NODE__NODE_FLOAT: return arg->float_->fval;
        case PG_QUERY__NODE__NODE_STRING: return arg->string->sval;
        case PG_QUERY__NODE__NODE_BOOLEAN: return arg->boolean->boolval ? "true" : "false";
        default: return {};
    }
}

// pg_catalog.int4 becomes int4 unquoted, a single name is kept as written, and other qualified
// names are quoted part by part. Type modifiers and array bounds follow, so varchar with modifier
// 10 and one bound gives varchar(10)[].
std::string type_name_text(const PgQuery__TypeName& type) {
    const std::vector<std::string> names = string_node_texts({type.names, type.n_names});
    std::string out;
    auto join = [&out](std::span<const std::string> parts, bool quote) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out += '.';
            out += quote ? quote_ident(parts[i]) : parts[i];
        }
    };
    if (!names.empty() && names.front() == "pg_catalog") {
        join(std::span(names).subspan(1), false);
    } else if (names.size() == 1) {
        out = names.front();
    } else {
        join(names, true);
    }
    std::vector<std::string> mods;
    for (std::size_t i = 0; i < type.n_typmods; ++i) {
        if (!type.typmods[i]) continue;
        if (auto text = typmod_text(*type.typmods[i])) mods.push_back(std::move(*text));
    }
    if (!mods.empty()) out += fmt::format("({})", fmt::join(mods, ","));
    for (std::size_t i = 0; i < type.n_array_bounds; ++i) out += "[]";
    return out;
}

// Each gap between tokens becomes one blank. Comments are tokens, so they are kept as written. A
// text that cannot be scanned falls back to plain white-space collapsing.
std::string collapse_whitespace_between_tokens(std::string_view text) {
    std::optional<ScanResult> scanned;
    try {
        scanned.emplace(scan_sql(text));
    } catch (const Error&) {
        return collapse_whitespace(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const PgQuery__ScanToken* token : scanned->tokens()) {
        const std::size_t start = std::min<std::size_t>(std::max(token->start, 0), text.size());
        const std::size_t end = std::min<std::size_t>(std::max<std::size_t>(token->end, start), text.size());
        // Skips any token starting before the end of the last one copied, so no bytes are written
        // twice.
        if (start < at) continue;
        if (start > at && !out.empty()) out += ' ';
        out.append(text.substr(start, end - start));
        at = end;
    }
    // What the scanner leaves after its last token (nothing it reads).
    const std::string rest = collapse_whitespace(text.substr(std::min(at, text.size())));
    if (!rest.empty()) {
        if (!out.empty()) out += ' ';
        out += rest;
    }
    return out;
}

// Runs measured by white_space_prefix_length become one blank. Leading runs are dropped because
// out is still empty, and a trailing run is dropped because its blank is never written.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool pending_blank = false;
    while (i < text.size()) {
        if (std::size_t ws = white_space_prefix_length(text.substr(i))) {
            pending_blank = !out.empty();
            i += ws;
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace kelm
