#include "normal_form.hpp"

#include <cstddef>
#include <vector>

#include "scan.hpp"

namespace kelm::tovn {
namespace {

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends `piece` with its line ends turned into "\n" and the blanks before
// each line end removed; never trims back past `out[floor]`.
void append_with_clean_lines(std::string& out, std::string_view piece) {
    std::size_t floor = out.size();
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '\r' || c == '\n') {
            while (out.size() > floor && is_trailing_blank(out.back())) {
                out.pop_back();
            }
            out.push_back('\n');
            if (c == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(c);
        }
    }
}

bool has_line_end(std::string_view piece) {
    return piece.find_first_of("\r\n") != std::string_view::npos;
}

// Whether token `i` is the name of a psql variable: ":name" (the colon a token
// of its own, right before the name) or ":{?name}". psql substitutes these
// before the server sees them, and their names are case-sensitive.
bool is_psql_variable_name(std::string_view text, const std::vector<ScannedToken>& tokens, std::size_t i) {
    if (i > 0 && is_single_colon(tokens[i - 1].kind) && tokens[i - 1].end == tokens[i].start) {
        return true;
    }
    std::size_t start = tokens[i].start;
    return start >= 3 && text.substr(start - 3, 3) == ":{?";
}

enum class Treatment { verbatim, lower, comment };

std::vector<Treatment> treatments(std::string_view text, const std::vector<ScannedToken>& tokens) {
    std::vector<Treatment> result(tokens.size(), Treatment::verbatim);
    // A backslash outside literals starts a psql meta-command, whose
    // arguments run to the end of the line and are psql's, not SQL.
    bool in_meta_command = false;
    std::size_t gap_start = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const ScannedToken& t = tokens[i];
        if (has_line_end(text.substr(gap_start, t.start - gap_start))) {
            in_meta_command = false;
        }
        gap_start = t.end;
        if (is_comment(t.kind)) {
            result[i] = Treatment::comment;
        } else if (is_backslash(t.kind)) {
            in_meta_command = true;
        } else if (!in_meta_command && (t.keyword() || (is_identifier(t.kind) && text[t.start] != '"')) &&
                   !is_psql_variable_name(text, tokens, i)) {
            result[i] = Treatment::lower;
        }
    }
    return result;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether the scanner folds the token's case: keywords and unquoted
// identifiers (PostgreSQL lowers ASCII A-Z of those, nothing else).
bool scanner_folds_case(const ScannedToken& t, std::string_view token_text) {
    return t.keyword() || (is_identifier(t.kind) && token_text.front() != '"');
}

// The rewrite touches only white space, comments and the case of words that
// the scanner folds anyway. A second scan proves it independently of the
// choices made above, so that a wrong guess about the scanner can never reach
// a file: same tokens, of the same kinds, with the same values.
void check_same_tokens(std::string_view before, const std::vector<ScannedToken>& old_tokens, std::string_view after) {
    std::vector<ScannedToken> new_tokens;
    try {
        new_tokens = scan_tokens(after);
    } catch (const ScanError&) {
        throw UnsafeRewrite("internal error: the formatted text no longer scans", 0);
    }
    if (new_tokens.size() != old_tokens.size()) {
        throw UnsafeRewrite("internal error: the formatted text scans to a different number of tokens", 0);
    }
    for (std::size_t i = 0; i < old_tokens.size(); ++i) {
        const ScannedToken& o = old_tokens[i];
        const ScannedToken& n = new_tokens[i];
        std::string_view old_text = before.substr(o.start, o.end - o.start);
        std::string_view new_text = after.substr(n.start, n.end - n.start);
        bool same = o.kind == n.kind && o.keyword() == n.keyword();
        if (same && !is_comment(o.kind)) {
            same = scanner_folds_case(o, old_text) && scanner_folds_case(n, new_text)
                       ? equal_ignoring_ascii_case(old_text, new_text)
                       : old_text == new_text;
        }
        if (!same) {
            throw UnsafeRewrite("internal error: formatting would change a token", line_at(before, o.start));
        }
    }
}

// Whether to_normal_form_by_tokens would return `text` unchanged, provided
// the text scans, judged from its bytes alone. Each step of the full path is
// then the identity: no ASCII capital to lower, no "\r" to turn into "\n", no
// blank before a line end to remove, and the white space after the last token
// is exactly one "\n" (a byte that is not the scanner's white space belongs to
// a token, so the last token ends right before that "\n").
bool is_plainly_normal(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    if (text.size() < 2 || text.back() != '\n') {
        return false;
    }
    char last = text[text.size() - 2];
    if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == '\f') {
        return false;
    }
    char previous = '\0';
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || c == '\r' || (c == '\n' && is_trailing_blank(previous))) {
            return false;
        }
        previous = c;
    }
    return true;
}

}  // namespace

std::string to_normal_form(std::string_view text) {
    // Most files kelm formats are the exporter's, already in normal form:
    // proving that costs one bare scan instead of a scan into tokens.
    if (is_plainly_normal(text) && scans_cleanly(text)) {
        return std::string(text);
    }
    return to_normal_form_by_tokens(text);
}

std::string to_normal_form_by_tokens(std::string_view text) {
    std::vector<ScannedToken> tokens = scan_tokens(text);
    std::vector<Treatment> how = treatments(text, tokens);

    std::string out;
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const ScannedToken& t = tokens[i];
        append_with_clean_lines(out, text.substr(pos, t.start - pos));
        std::string_view body = text.substr(t.start, t.end - t.start);
        switch (how[i]) {
        case Treatment::verbatim:
            out.append(body);
            break;
        case Treatment::lower:
            for (char c : body) {
                out.push_back(ascii_lower(c));
            }
            break;
        case Treatment::comment:
            append_with_clean_lines(out, body);
            break;
        }
        pos = t.end;
    }
    // What follows the last token is white space only; it all goes.
    if (!out.empty()) {
        out.push_back('\n');
    }

    if (out != text) {
        check_same_tokens(text, tokens, out);
    }
    return out;
}

}  // namespace kelm::tovn
