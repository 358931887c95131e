#pragma once
// Small helpers over byte strings: UTF-8 validation and white space as
// Unicode defines it (the White_Space property), so that trimming and word
// splitting treat a no-break space or an ideographic space like a blank; and
// the components of a path text.

#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, next line, no-break space and the other spaces and
// separators.
bool is_unicode_white_space(char32_t c);

// The length of the white-space character at the start of `text`, or 0 when
// the text is empty or starts with anything else (an invalid byte included).
std::size_t white_space_prefix_length(std::string_view text);

// Trimming of Unicode white space. Invalid bytes count as non-white.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when `offset` is the text's end or does not fall inside a multi-byte
// character (the byte there is not a UTF-8 continuation byte).
bool is_char_boundary(std::string_view text, std::size_t offset);

// `text` with its ASCII letters in lower case and every other byte kept, as
// the server folds an unquoted name.
std::string fold_ascii_case(std::string_view text);

// Whether `c` may stand in an unquoted name: an ASCII letter or digit, `_`,
// `$`, or any byte of a multi-byte character.
bool is_word_byte(unsigned char c);

// Calls `visit` with every run of word bytes in `text`, as written. Quotes,
// literals and bodies are not told apart: this is for asking whether a text
// may name something, never for reading it.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) ++end;
        visit(text.substr(i, end - i));
        i = end;
    }
}

// Whether `name` stands in `text` as a word of its own (quoted or not), in
// any case: where it may name an object.
bool names_word(std::string_view text, std::string_view name);

// `parts` with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The components of a path text, each a view into `path`: "/" first for an
// absolute path, then the names between slashes. Repeated and trailing
// slashes add nothing, and "." counts only at the very start of a relative
// path ("./a/./b" is ".", "a", "b").
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace kelm
