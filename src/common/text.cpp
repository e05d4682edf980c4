#include "common/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sg {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_code_point(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at `i`; returns the code point or kReplacement for a
// maximal ill-formed subpart, advancing `i` past what was consumed.
char32_t decode_one(std::string_view s, std::size_t& i, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        ok = false;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= s.size()) {
            ok = false;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) {
            ok = false;
            return kReplacement;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

bool is_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// --- format_message -------------------------------------------------------

struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;
    int precision = -1;
};

void pad_and_append(std::wstring& out, const std::wstring& body, const Directive& d,
                    bool numeric) {
    const std::size_t width = d.width < 0 ? 0 : static_cast<std::size_t>(d.width);
    if (body.size() >= width) {
        out += body;
        return;
    }
    const std::size_t fill = width - body.size();
    if (d.left) {
        out += body;
        out.append(fill, L' ');
    } else if (d.zero && numeric) {
        // Zeros go after any sign.
        std::size_t sign = (!body.empty() && (body[0] == L'-' || body[0] == L'+' || body[0] == L' '))
                               ? 1
                               : 0;
        out.append(body, 0, sign);
        out.append(fill, L'0');
        out.append(body, sign, std::wstring::npos);
    } else {
        out.append(fill, L' ');
        out += body;
    }
}

std::wstring integer_body(unsigned long long magnitude, bool negative, int base, bool upper,
                          const Directive& d) {
    std::wstring digits;
    const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    do {
        digits.insert(digits.begin(), set[magnitude % static_cast<unsigned>(base)]);
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    if (d.precision >= 0) {
        if (d.precision == 0 && digits == L"0") digits.clear();
        while (digits.size() < static_cast<std::size_t>(d.precision)) digits.insert(digits.begin(), L'0');
    }
    std::wstring body;
    if (negative)
        body = L"-";
    else if (d.plus)
        body = L"+";
    else if (d.space)
        body = L" ";
    if (d.alt && base == 16 && !digits.empty()) body += upper ? L"0X" : L"0x";
    return body + digits;
}

// The arguments in order. A copy of the caller's list inside a struct, so that the
// helpers below can take it by reference on every ABI (va_list may be an array type).
struct Args {
    va_list list;
};

// Flags, then width and precision (each a number or "*" taken from the arguments).
const wchar_t* parse_directive(const wchar_t* p, Directive& d, Args& args) {
    for (;; ++p) {
        if (*p == L'-') d.left = true;
        else if (*p == L'+') d.plus = true;
        else if (*p == L' ') d.space = true;
        else if (*p == L'#') d.alt = true;
        else if (*p == L'0') d.zero = true;
        else break;
    }
    if (*p == L'*') {
        d.width = va_arg(args.list, int);
        if (d.width < 0) {
            d.left = true;
            d.width = -d.width;
        }
        ++p;
    } else {
        while (*p >= L'0' && *p <= L'9') {
            d.width = (d.width < 0 ? 0 : d.width) * 10 + (*p - L'0');
            ++p;
        }
    }
    if (*p == L'.') {
        ++p;
        d.precision = 0;
        if (*p == L'*') {
            d.precision = va_arg(args.list, int);
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9') {
                d.precision = d.precision * 10 + (*p - L'0');
                ++p;
            }
        }
    }
    return p;
}

enum class Length { Int, Long, LongLong, Size };  // "I64" reads as long long

const wchar_t* parse_length(const wchar_t* p, Length& length) {
    length = Length::Int;
    if (*p == L'l') {
        length = Length::Long;
        ++p;
        if (*p == L'l') {
            length = Length::LongLong;
            ++p;
        }
    } else if (*p == L'z') {
        length = Length::Size;
        ++p;
    } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
        length = Length::LongLong;
        p += 3;
    } else if (*p == L'h') {
        ++p;
    }
    return p;
}

void append_signed(std::wstring& out, const Directive& d, Length length, Args& args) {
    long long v;
    if (length == Length::Long) v = va_arg(args.list, long);
    else if (length == Length::LongLong) v = va_arg(args.list, long long);
    else if (length == Length::Size) v = static_cast<long long>(va_arg(args.list, std::size_t));
    else v = va_arg(args.list, int);
    const bool neg = v < 0;
    const unsigned long long mag =
        neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    pad_and_append(out, integer_body(mag, neg, 10, false, d), d, d.precision < 0);
}

void append_unsigned(std::wstring& out, wchar_t conv, const Directive& d, Length length, Args& args) {
    unsigned long long v;
    if (length == Length::Long) v = va_arg(args.list, unsigned long);
    else if (length == Length::LongLong) v = va_arg(args.list, unsigned long long);
    else if (length == Length::Size) v = va_arg(args.list, std::size_t);
    else v = va_arg(args.list, unsigned int);
    const int base = conv == L'u' ? 10 : 16;
    pad_and_append(out, integer_body(v, false, base, conv == L'X', d), d, d.precision < 0);
}

// A string argument ("(null)" for a null pointer), cut to the precision.
void append_string(std::wstring& out, std::wstring body, const Directive& d) {
    if (d.precision >= 0 && body.size() > static_cast<std::size_t>(d.precision))
        body.resize(static_cast<std::size_t>(d.precision));
    pad_and_append(out, body, d, false);
}

void append_floating(std::wstring& out, wchar_t conv, const Directive& d, Args& args) {
    const double v = va_arg(args.list, double);
    // The narrow C formatter behaves the same on both systems for numbers.
    char format[32];
    std::snprintf(format, sizeof format, "%%%s%s%s%s%s.%d%c", d.left ? "-" : "",
                  d.plus ? "+" : "", d.space ? " " : "", d.alt ? "#" : "", d.zero ? "0" : "",
                  d.precision < 0 ? 6 : d.precision, static_cast<char>(conv));
    char buf[512];
    std::snprintf(buf, sizeof buf, format, v);
    Directive plain;
    plain.width = d.width;
    plain.left = d.left;
    std::wstring body;
    for (const char* q = buf; *q; ++q) body.push_back(static_cast<wchar_t>(*q));
    if (d.zero && !d.left && std::isfinite(v)) {
        plain.zero = true;
        pad_and_append(out, body, plain, true);
    } else {
        pad_and_append(out, body, plain, false);
    }
}

void append_conversion(std::wstring& out, wchar_t conv, const Directive& d, Length length, Args& args) {
    switch (conv) {
        case L'd':
        case L'i': append_signed(out, d, length, args); break;
        case L'u':
        case L'x':
        case L'X': append_unsigned(out, conv, d, length, args); break;
        case L'c': {
            const auto c = static_cast<wchar_t>(va_arg(args.list, int));
            pad_and_append(out, std::wstring(1, c), d, false);
            break;
        }
        case L's': {
            const wchar_t* s = va_arg(args.list, const wchar_t*);
            append_string(out, s != nullptr ? std::wstring(s) : std::wstring(L"(null)"), d);
            break;
        }
        case L'S': {
            const char* s = va_arg(args.list, const char*);
            append_string(out, s != nullptr ? utf8_to_wide(s) : std::wstring(L"(null)"), d);
            break;
        }
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G': append_floating(out, conv, d, args); break;
        default:
            // Unknown conversion: keep it visible rather than consuming an argument.
            out.push_back(L'%');
            out.push_back(conv);
            break;
    }
}

}  // namespace

std::wstring format_message_v(const wchar_t* format, va_list args) {
    std::wstring out;
    if (format == nullptr) return out;
    Args arguments;
    va_copy(arguments.list, args);
    for (const wchar_t* p = format; *p != 0 && out.size() <= kFormatLimit; ++p) {
        if (*p != L'%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        if (*p == 0) break;
        if (*p == L'%') {
            out.push_back(L'%');
            continue;
        }
        Directive d;
        Length length;
        p = parse_length(parse_directive(p, d, arguments), length);
        if (*p == 0) break;
        append_conversion(out, *p, d, length, arguments);
    }
    va_end(arguments.list);
    if (out.size() > kFormatLimit) out.resize(kFormatLimit);
    return out;
}

std::wstring format_message(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring out = format_message_v(format, args);
    va_end(args);
    return out;
}

std::wstring trim(std::wstring_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::wstring(text.substr(b, e - b));
}

std::string trim_ascii(std::string_view text) {
    std::size_t b = 0, e = text.size();
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && sp(text[b])) ++b;
    while (e > b && sp(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

bool is_blank(std::wstring_view text) {
    for (wchar_t c : text)
        if (!is_space(c)) return false;
    return true;
}

std::wstring to_lower(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool iequals(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::wstring utf8_to_wide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        bool ok;
        append_code_point(out, decode_one(utf8, i, ok));
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool ok;
        decode_one(bytes, i, ok);
        if (!ok) return false;
    }
    return true;
}

std::string wide_to_utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < wide.size()) {
                const auto lo = static_cast<char32_t>(wide[i + 1]);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                    append_utf8(out, cp);
                    continue;
                }
            }
            cp = kReplacement;
        } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::wstring to_wstring_int(long long value) { return format_message(L"%lld", value); }

}  // namespace sg
