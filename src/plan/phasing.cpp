#include "plan/phasing.hpp"

#include <fmt/format.h>

#include "model/text.hpp"
#include "plan/ordering.hpp"
#include "table/sql.hpp"
#include "table/table_analysis.hpp"

namespace kelm {
namespace {

bool is_routine(ObjectKind kind) {
    return kind == ObjectKind::Function || kind == ObjectKind::Procedure || kind == ObjectKind::Aggregate;
}

std::string_view trim_blanks_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first "default" with a blank or tab before it and a blank, tab or the
// line's end after it.
std::optional<std::size_t> default_word(std::string_view line) {
    for (std::size_t at = line.find("default"); at != std::string_view::npos; at = line.find("default", at + 1)) {
        if (at == 0) continue;
        char before = line[at - 1];
        if (before != ' ' && before != '\t') continue;
        std::size_t after = at + 7;
        if (after < line.size() && line[after] != ' ' && line[after] != '\t') continue;
        return at;
    }
    return std::nullopt;
}

}  // namespace

void cut_column_default(std::optional<PendingColumn>& pending, const std::set<std::string>& deferred,
                        std::vector<std::string>& out) {
    if (!pending) return;
    PendingColumn column = std::move(*pending);
    pending.reset();
    auto at = deferred.contains(column.name) ? default_word(column.lines.front()) : std::nullopt;
    if (!at) {
        for (auto& line : column.lines) out.push_back(std::move(line));
        return;
    }
    std::string head(trim_white_space_end(trim_blanks_end(std::string_view(column.lines.front()).substr(0, *at))));
    if (trim_white_space_end(column.lines.back()).ends_with(",")) head += ",";
    out.push_back(std::move(head));
}

std::string strip_deferred_defaults(std::string_view sql, const std::set<std::string>& deferred) {
    const auto depths = paren_depth_by_line(sql);
    std::vector<std::string> lines;
    {
        std::string_view rest = sql;
        if (rest.ends_with("\n")) rest.remove_suffix(1);
        std::size_t from = 0;
        while (true) {
            auto nl = rest.find('\n', from);
            std::string_view line = rest.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.emplace_back(line);
            if (nl == std::string_view::npos) break;
            from = nl + 1;
        }
        if (sql.empty()) lines.clear();
    }

    bool entered = false;
    std::int64_t depth = 0;
    std::optional<PendingColumn> pending;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (entered && depth == 1) {
            cut_column_default(pending, deferred, out);
            std::size_t k = 0;
            while (k < line.size() && line[k] == '\t') ++k;
            std::size_t close = k < line.size() && line[k] == '"' ? line.find('"', k + 1) : std::string::npos;
            if (close != std::string::npos) {
                pending = PendingColumn{line.substr(k + 1, close - k - 1), {line}};
            } else {
                out.push_back(line);
            }
        } else if (pending) {
            pending->lines.push_back(line);
        } else {
            out.push_back(line);
        }
        depth += i < depths.size() ? depths[i] : 0;
        if (depth > 0) entered = true;
        if (depth == 0 && entered) cut_column_default(pending, deferred, out);
    }
    cut_column_default(pending, deferred, out);
    std::string result = fmt::format("{}", fmt::join(out, "\n"));
    if (sql.ends_with("\n")) result += "\n";
    return result;
}

std::vector<PlanStatement> defer_column_defaults(std::vector<PlanItem>& items) {
    std::set<std::pair<std::string, std::string>> qualified;
    std::set<std::string> bare;
    for (const auto& item : items) {
        if (!is_routine(item.kind)) continue;
        qualified.emplace(item.schema, item.name);
        bare.emplace(item.name);
    }
    std::vector<PlanStatement> result;
    for (auto& item : items) {
        if (item.kind != ObjectKind::Table) continue;
        std::vector<std::string> statements;
        std::set<std::string> deferred;
        for (const auto& column : column_definition_texts(item.statement.sql)) {
            auto expression = column_default_text(column.definition);
            if (!expression) continue;
            auto refs = scan_references(*expression, false);
            bool defer = false;
            for (const auto& q : refs.qualified) defer = defer || qualified.contains(q);
            for (const auto& c : refs.calls) defer = defer || bare.contains(c);
            if (!defer) continue;
            statements.push_back(fmt::format("alter table\t\t{}\n\talter column\t{}\n\t\tset default\t{};",
                                             qualified_name(item.schema, item.name), quote_ident(column.name),
                                             *expression));
            deferred.insert(column.name);
        }
        if (deferred.empty()) continue;
        item.statement.sql = strip_deferred_defaults(item.statement.sql, deferred);
        for (auto& s : statements) {
            result.push_back(PlanStatement{object_key(item.schema, ObjectKind::Table, item.name), std::move(s)});
        }
    }
    return result;
}

std::string render_plan(const Plan& plan) {
    if (plan.statements.empty()) return {};
    std::vector<std::string_view> first;
    std::vector<std::string_view> rest(plan.preamble.begin(), plan.preamble.end());
    std::size_t in_transaction = 0;
    for (const auto& s : plan.statements) {
        if (s.commits_first) {
            first.push_back(s.sql);
        } else {
            rest.push_back(s.sql);
            ++in_transaction;
        }
    }
    if (first.empty()) return fmt::format("{}\n", fmt::join(rest, "\n\n"));
    // Spelled out so that the printed plan, run as it stands, does what
    // apply does.
    std::vector<std::string_view> parts{kCommitsFirstNote};
    parts.insert(parts.end(), first.begin(), first.end());
    if (in_transaction > 0) {
        parts.push_back("begin;");
        parts.insert(parts.end(), rest.begin(), rest.end());
        parts.push_back("commit;");
    }
    return fmt::format("{}\n", fmt::join(parts, "\n\n"));
}

}  // namespace kelm
