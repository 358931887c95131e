/*
 * Byte-level text helpers: one UTF-8 decoder, which reports a malformed sequence as a sentinel and
 * consumes a single byte, underlies validation and the Unicode white-space trims, alongside path
 * splitting, case folding, word search and joining. Trimming from the end steps back over
 * continuation bytes to a lead byte and decodes forward, so both ends agree on what is white
 * space.
 */
#include "model/text.hpp"

#include <cstdint>

namespace kelm {
namespace {

// Above U+10FFFF, so no character the decoder accepts can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t code;     // kInvalid for a malformed sequence
    std::size_t size;  // bytes consumed, at least 1
};

// Decodes the character starting at `i` (which must be < text.size()).
Decoded decode_at(std::string_view text, std::size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = b[i];
    if (c < 0x80) return {c, 1};
    std::size_t len;
    char32_t min;
    char32_t cp;
    // The lead byte's high bits fix the length and the smallest code point that length may carry;
    // e.g. 0xE3 is 1110xxxx, so len 3, min 0x800, and cp starts at 3.
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return {kInvalid, 1};
    }
    // A sequence cut short by the text's end is invalid; consuming only the lead byte lets a scan
    // resume at the next one.
    if (i + len > n) return {kInvalid, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((b[i + k] & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 would give 0, below min 0x80), values past U+10FFFF and UTF-16
    // surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Fast path over ASCII runs: most definition text is ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(bytes, i);
        if (d.code == kInvalid) return false;
        i += d.size;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028: case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::size_t white_space_prefix_length(std::string_view text) {
    if (text.empty()) return 0;
    Decoded d = decode_at(text, 0);
    return d.code != kInvalid && is_unicode_white_space(d.code) ? d.size : 0;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t i = 0;
    while (std::size_t len = white_space_prefix_length(text.substr(i))) i += len;
    return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!is_unicode_white_space(last)) break;
            --end;
            continue;
        }
        // Step back to the lead byte of the last character; a white-space
        // character must decode from there to exactly `end`.
        std::size_t start = end - 1;
        // A lead byte has at most three continuation bytes, so the walk stops after three; e.g. E3
        // 80 80 (U+3000) with end 3 steps start from 2 to 0.
        for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k) {
            --start;
        }
        Decoded d = decode_at(text, start);
        // The size check rejects a valid character that ends before `end`, which leaves stray
        // continuation bytes after it.
        if (d.code == kInvalid || start + d.size != end || !is_unicode_white_space(d.code)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
    if (offset == text.size()) return true;
    if (offset > text.size()) return false;
    return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // A leading slash is kept as its own component; e.g. "/a//b/" gives "/", "a" and "b".
    if (!path.empty() && path[0] == '/') {
        parts.push_back(path.substr(0, 1));
        i = 1;
    }
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto part = path.substr(i, j - i);
        if (part != "." || i == 0) parts.push_back(part);
        i = j;
    }
    return parts;
}

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

bool names_word(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    // Both sides are folded to ignore ASCII case; e.g. "Users" in "select * from USERS;" matches
    // at 14, between a space and ';'.
    const std::string folded_text = fold_ascii_case(text);
    const std::string folded_name = fold_ascii_case(name);
    for (std::size_t at = folded_text.find(folded_name); at != std::string::npos;
         at = folded_text.find(folded_name, at + 1)) {
        const std::size_t end = at + folded_name.size();
        if ((at == 0 || !is_word_byte(static_cast<unsigned char>(folded_text[at - 1]))) &&
            (end == folded_text.size() || !is_word_byte(static_cast<unsigned char>(folded_text[end])))) {
            return true;
        }
    }
    return false;
}

std::string fold_ascii_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes only between parts, so an empty list gives an empty string.
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace kelm
