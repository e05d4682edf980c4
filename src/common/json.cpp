#include "common/json.h"

#include "common/text.h"

namespace sg {

std::wstring json_escape(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + 8);
    for (wchar_t c : text) {
        switch (c) {
            case L'\t': out += L"\\t"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            case L'"': out += L"\\\""; break;
            case L'\\': out += L"\\\\"; break;
            default:
                // JSON allows no raw control character inside a string.
                if (c < 0x20) {
                    out += format_message(L"\\u%04X", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

namespace {

// The value of the four hexadecimal digits of "\uXXXX" at `at`; -1 when they are not
// there, which keeps hand-written text such as "\users" as it was read.
long escaped_unit_at(std::wstring_view raw, std::size_t at) {
    if (at + 6 > raw.size() || raw[at] != L'\\' || raw[at + 1] != L'u') return -1;
    long value = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const wchar_t c = raw[k];
        int digit = -1;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void push_code_point(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

}  // namespace

std::wstring unescape_value(std::wstring_view raw) {
    std::wstring out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == L'\\' && i + 1 < raw.size()) {
            // Every "\uXXXX", as JSON writers use for any character; a surrogate pair is one
            // character, and a lone surrogate is no character at all.
            if (const long unit = escaped_unit_at(raw, i); unit >= 0) {
                i += 5;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const long low = escaped_unit_at(raw, i + 1);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        push_code_point(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                                 (static_cast<char32_t>(low) - 0xDC00));
                        i += 6;
                        continue;
                    }
                }
                push_code_point(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : static_cast<char32_t>(unit));
                continue;
            }
            const wchar_t n = raw[i + 1];
            wchar_t repl = 0;
            switch (n) {
                case L'r': repl = L'\r'; break;
                case L'n': repl = L'\n'; break;
                case L't': repl = L'\t'; break;
                case L'"': repl = L'"'; break;
                case L'\\': repl = L'\\'; break;
                default: break;
            }
            if (repl != 0) {
                out.push_back(repl);
            } else {
                out.push_back(L'\\');
                out.push_back(n);
            }
            ++i;
            continue;
        }
        out.push_back(raw[i]);
    }
    return out;
}

}  // namespace sg
