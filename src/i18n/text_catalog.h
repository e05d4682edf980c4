// Interface texts by key: three built-in tables (English, Simplified and Traditional
// Chinese) overridden and extended by user-editable language files in the folder
// "language" beside the executable.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "language/language.h"

namespace sg {

// Orders keys as sequences of UTF-16 code units on both systems (wchar_t is UTF-32 on
// Linux, where plain comparison would put U+E000..U+FFFF after the supplementary planes).
struct Utf16Less {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const;
};

using TextMap = std::map<std::wstring, std::wstring, Utf16Less>;

inline constexpr std::size_t kBuiltinTextCount = 139;

// A copy of the built-in table for normalize_language(code): the Traditional table for
// "tw", the Simplified table for "zh-cn", the English table for every other code.
TextMap builtin_texts(const std::wstring& code);

// Backslash, CR, LF and TAB become "\\", "\r", "\n" and "\t"; nothing else changes.
std::wstring escape_language_value(std::wstring_view text);
// The reverse; a backslash before any other character is kept with that character.
std::wstring unescape_language_value(std::wstring_view text);
// The whole text of a language file as the program writes it: two comment lines, an
// empty line, then "key=escaped text" per entry in key order, every line ending in CR LF.
std::wstring language_file_text(const TextMap& texts);

class TextCatalog {
public:
    // English, with the language folder beside the executable. Touches no file.
    TextCatalog();
    // English, with the given language folder (tests, other program folders).
    explicit TextCatalog(std::wstring language_folder);

    // A catalog beside the executable with set_language(code) applied.
    static TextCatalog for_language(const std::wstring& code);

    // The active text, else the English text, else the key itself.
    std::wstring text(std::wstring_view key) const;

    // Refreshes the language files, then makes `code` the current language. A code
    // other than "en", "tw" and "zh-cn" whose file has no usable line gives "en".
    // Always true.
    bool set_language(const std::wstring& code);

    const std::wstring& current_code() const { return current_code_; }
    const std::wstring& language_folder() const { return language_folder_; }

    // "zh-cn", "tw", then "en" and every code that has a language file, sorted.
    // Refreshes the language files first.
    std::vector<std::wstring> available_languages() const;

    // Language folder joined with normalize_language(code) + ".txt", or with the name of
    // the existing file that matches it without regard to case.
    std::wstring language_file_path(const std::wstring& code) const;

    // Merges the entries of the code's language file into `texts`; true when at least
    // one line was accepted.
    bool load_language_file(const std::wstring& code, TextMap& texts) const;

    // Writes the three built-in languages (built-in texts overridden and extended by the
    // existing file) and converts other LF-only language files to CR LF. Serialised
    // across the process; every file is replaced only once its new text is complete,
    // and a file that is not valid UTF-8 is left unchanged. Failures are passed over.
    // What was read from a file is kept for the process while the file is unchanged, so
    // the steady state costs a stat per file; an edit shows in the next catalog.
    void refresh_language_files() const;

private:
    std::wstring language_folder_;
    std::wstring current_code_;
    // Shared and never changed once built: the tables and the texts merged from an unchanged
    // file are built once per process, not copied for every catalog (one per page request).
    std::shared_ptr<const TextMap> active_texts_;
    std::shared_ptr<const TextMap> fallback_texts_;
};

}  // namespace sg
