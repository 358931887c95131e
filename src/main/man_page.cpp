// The manual page is rendered from the parser's own definition (options,
// help texts, value names, verbs), so it cannot describe an argument that the
// program does not accept.

#include <sstream>

#include "main/command.hpp"

namespace kelm {
namespace {

// Escapes text for roff: backslashes, hyphens (so they copy as ASCII hyphens)
// and control characters at the start of a line.
std::string roff_escape(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // roff reads a line starting with '.' or '\'' as a request, so the zero-width \& keeps it
        // as text; ".conf" at a line start becomes "\&.conf".
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        line_start = false;
        switch (c) {
            // \e is roff's printable backslash; a bare backslash would start an escape sequence.
            case '\\': out += "\\e"; break;
            case '-': out += "\\-"; break;
            case '\n':
                out += '\n';
                // Only a newline resets line_start, so a dot in the middle of a line passes
                // unchanged.
                line_start = true;
                break;
            default: out += c;
        }
    }
    return out;
}

// A help text with paragraph breaks as roff paragraph spacing.
std::string roff_paragraphs(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Each blank line becomes a .sp request and resets first, so the next line is not preceded
        // by an extra newline; two blank lines in a row give two .sp requests.
        if (line.empty()) {
            out += "\n.sp\n";
            first = true;
            continue;
        }
        if (!first) out += '\n';
        out += roff_escape(line);
        first = false;
    }
    return out;
}

std::string option_heading(const CLI::Option& opt) {
    std::string out;
    // A positional argument is shown by its name alone, in italics, with no dashes.
    if (opt.get_positional()) {
        out = "\\fI" + roff_escape(opt.get_name()) + "\\fR";
        return out;
    }
    for (const auto& s : opt.get_snames()) {
        if (!out.empty()) out += ", ";
        out += "\\fB\\-" + roff_escape(s) + "\\fR";
    }
    for (const auto& l : opt.get_lnames()) {
        if (!out.empty()) out += ", ";
        out += "\\fB\\-\\-" + roff_escape(l) + "\\fR";
    }
    // Only options that take a value get a value name, so flags show just their names; short "r"
    // and long "repo" with type name TEXT give "\fB\-r\fR, \fB\-\-repo\fR \fITEXT\fR".
    if (opt.get_type_size() != 0 && !opt.get_type_name().empty()) {
        out += " \\fI" + roff_escape(opt.get_type_name()) + "\\fR";
    }
    return out;
}

void render_options(const CLI::App& app, std::ostream& out) {
    for (const CLI::Option* opt : app.get_options()) {
        out << ".TP\n" << option_heading(*opt) << "\n" << roff_paragraphs(opt->get_description());
        // The bracketed default is added only when the option records one.
        if (!opt->get_default_str().empty()) {
            out << " [default: " << roff_escape(opt->get_default_str()) << "]";
        }
        out << "\n";
    }
}

std::string synopsis_of(const CLI::App& app) {
    std::string out;
    // Named options come first, each in brackets, and positionals follow; a required positional is
    // the only thing written without brackets.
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_positional()) continue;
        out += " [" + option_heading(*opt) + "]";
    }
    for (const CLI::Option* opt : app.get_options()) {
        if (!opt->get_positional()) continue;
        std::string name = "\\fI" + roff_escape(opt->get_name()) + "\\fR";
        out += opt->get_required() ? " " + name : " [" + name + "]";
    }
    return out;
}

}  // namespace

void render_man_page(const CLI::App& app, std::ostream& out) {
    const std::string name = app.get_name();
    std::string upper;
    // The title field of .TH is upper case, so "kelmward" becomes "KELMWARD"; unsigned char keeps
    // toupper defined for bytes above 127.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out << ".TH " << upper << " 1 \"\" \"" << roff_escape(name) << " " << kVersionText << "\"\n";
    out << ".SH NAME\n" << roff_escape(name) << " \\- " << roff_escape(app.get_description()) << "\n";
    out << ".SH SYNOPSIS\n\\fB" << roff_escape(name) << "\\fR" << synopsis_of(app) << " [\\fISUBCOMMAND\\fR]\n";
    out << ".SH DESCRIPTION\n" << roff_paragraphs(app.get_description()) << "\n";
    out << ".SH OPTIONS\n";
    render_options(app, out);
    out << ".SH SUBCOMMANDS\n";
    // A predicate that accepts every subcommand lists all verbs in definition order, whether or
    // not they were parsed.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        out << ".SS \"" << roff_escape(name + " " + sub->get_name()) << "\"\n";
        out << "\\fB" << roff_escape(name + " " + sub->get_name()) << "\\fR" << synopsis_of(*sub) << "\n.PP\n";
        out << roff_paragraphs(sub->get_description()) << "\n";
        render_options(*sub, out);
    }
    out << ".SH VERSION\nv" << kVersionText << "\n";
}

}  // namespace kelm
