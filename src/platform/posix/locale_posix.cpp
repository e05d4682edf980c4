/*
 * Answers locale questions from environment variables and converts text with ICU and iconv. The
 * locale name and the interface language come from different variables, and an empty string or 0
 * means that no usable answer was found. Simplified Chinese conversion shares one transliterator
 * behind a mutex; the other functions keep no state of their own.
 */
#include "platform/locale.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/env.h"

namespace sg::locale {

std::wstring user_locale_name() {
    // The first variable that is not empty decides, in the precedence POSIX gives them. "C.UTF-8"
    // is cut to "C" and yields an empty name, without a look at the later variables.
    for (const wchar_t* name : {L"LC_ALL", L"LC_MESSAGES", L"LANG"}) {
        auto v = env::get(name);
        if (v && !v->empty()) {
            std::wstring s = *v;
            // "zh_TW.UTF-8@euro": the codeset and modifier are not part of the name.
            auto cut = s.find_first_of(L".@");
            if (cut != std::wstring::npos) s.resize(cut);
            if (s == L"C" || s == L"POSIX") return L"";
            return s;
        }
    }
    return L"";
}

std::uint16_t user_ui_language_id() {
    // Linux has no separate UI language setting; LANGUAGE is the closest, and its
    // first entry is what the desktop shows.
    auto v = env::get(L"LANGUAGE");
    if (!v || v->empty()) return 0;
    // "zh_TW:en" gives "zh_tw". Without a colon, find returns npos and substr keeps the whole
    // value.
    std::wstring first = to_lower(v->substr(0, v->find(L':')));
    if (first == L"zh_tw" || first == L"zh-tw") return 0x0404;
    if (first == L"zh_hk" || first == L"zh-hk") return 0x0C04;
    if (first == L"zh_mo" || first == L"zh-mo") return 0x1404;
    if (first == L"zh_cn" || first == L"zh-cn" || first == L"zh") return 0x0804;
    if (first == L"zh_sg" || first == L"zh-sg") return 0x1004;
    // A prefix match, so "en_gb" gives the same id as "en_us".
    if (starts_with(first, L"en")) return 0x0409;
    return 0;
}

std::wstring to_simplified_chinese(const std::wstring& text) {
    static std::mutex mutex;
    static std::unique_ptr<icu::Transliterator> trans;
    static bool tried = false;
    // Held during the conversion too, so threads take turns with the shared transliterator.
    std::lock_guard<std::mutex> lock(mutex);
    // Creation is attempted once per process; after a failure, later calls return an empty string
    // straight away.
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        trans.reset(icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) trans.reset();
    }
    if (!trans) return L"";
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(wide_to_utf8(text));
    trans->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return utf8_to_wide(out);
}

// Keeps the length of the text, since one unit is replaced by one unit. Units above 0xFFFF, and
// those whose lower case would lie above it, stay as they are.
std::wstring lower_case(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            if (u >= 'A' && u <= 'Z') c = static_cast<wchar_t>(u + ('a' - 'A'));
        } else if (u <= 0xFFFF) {
            // ICU's simple mapping: one code point to one, as a per-unit table maps.
            const UChar32 lower = u_tolower(static_cast<UChar32>(u));
            if (lower <= 0xFFFF) c = static_cast<wchar_t>(lower);
        }
    }
    return out;
}

bool decode_system_code_page(std::string_view bytes, std::wstring& text) {
    text.clear();
    if (bytes.empty()) return true;
    std::string codeset;
    // Reads the codeset from the environment's locale without changing the process-wide locale.
    if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        codeset = ::nl_langinfo_l(CODESET, loc);
        ::freelocale(loc);
    }
    const std::string lower = to_lower_ascii(codeset);
    if (codeset.empty() || lower == "utf-8" || lower == "utf8" || lower == "ansi_x3.4-1968") {
        // For these codesets, or when none is known, each byte becomes the code point of the same
        // value: 0xE9 becomes U+00E9.
        for (unsigned char c : bytes) text += static_cast<wchar_t>(c);
        return true;
    }
    iconv_t cd = ::iconv_open("WCHAR_T", codeset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Room for one character per input byte and one spare.
    std::vector<wchar_t> out(bytes.size() + 1);
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = reinterpret_cast<char*>(out.data());
    std::size_t out_left = out.size() * sizeof(wchar_t);
    const std::size_t r = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    ::iconv_close(cd);
    // A malformed or cut-off sequence fails the whole conversion, with text left empty.
    if (r == static_cast<std::size_t>(-1) || in_left != 0) return false;
    // iconv counts down the unused bytes. With 4-byte wchar_t, 5 slots are 20 bytes; 12 left over
    // means 2 characters.
    text.assign(out.data(), (out.size() * sizeof(wchar_t) - out_left) / sizeof(wchar_t));
    return true;
}

}  // namespace sg::locale
