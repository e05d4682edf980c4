#include "i18n/text_catalog.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "config/app_config.h"
#include "i18n/text_tables.h"
#include "platform/clock.h"
#include "platform/file_utils.h"
#include "platform/fs.h"
#include "platform/locale.h"
#include "platform/paths.h"

namespace sg {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Position of a character in UTF-16 code unit order. With 16-bit wchar_t the units are
// the characters; with UTF-32 the supplementary planes (high surrogate first) sort
// between U+D7FF and U+E000.
std::uint32_t utf16_rank(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    if constexpr (sizeof(wchar_t) == 2) {
        return u;
    } else {
        if (u >= 0xE000 && u <= 0xFFFF) return u + 0x110000;
        return u;
    }
}

// Every refresh in the process runs under this lock, and so does every read of a
// language file that a refresh may be replacing: two refreshes at once could otherwise
// read a file the other is rewriting and write the built-in texts back over the user's.
std::mutex& language_files_mutex() {
    static std::mutex m;
    return m;
}

using SharedTexts = std::shared_ptr<const TextMap>;

SharedTexts build_table(const wchar_t* BuiltinTextRow::*column) {
    auto t = std::make_shared<TextMap>();
    for (const auto& row : kBuiltinTextRows) t->emplace(row.key, row.*column);
    return t;
}

const SharedTexts& english_table() {
    static const SharedTexts t = build_table(&BuiltinTextRow::en);
    return t;
}
const SharedTexts& simplified_table() {
    static const SharedTexts t = build_table(&BuiltinTextRow::zh_cn);
    return t;
}
const SharedTexts& traditional_table() {
    static const SharedTexts t = build_table(&BuiltinTextRow::tw);
    return t;
}

// The built-in table of a normalised code: Traditional, Simplified, else English.
const SharedTexts& builtin_table(const std::wstring& normalized_code) {
    if (normalized_code == L"tw") return traditional_table();
    if (normalized_code == L"zh-cn") return simplified_table();
    return english_table();
}

bool is_txt_file_name(const std::wstring& name) {
    return name.size() >= 4 && iequals(std::wstring_view(name).substr(name.size() - 4), L".txt");
}

std::string_view strip_bom(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) bytes.remove_prefix(kUtf8Bom.size());
    return bytes;
}

using LanguageLine = std::pair<std::wstring, std::wstring>;

// The accepted lines of a language file's text, in file order, values unescaped.
std::vector<LanguageLine> parse_language_text(std::wstring_view text) {
    std::vector<LanguageLine> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring_view::npos) end = text.size();
        const std::wstring line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == L'#' || line[0] == L';') continue;
        const std::size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        std::wstring key = trim(std::wstring_view(line).substr(0, eq));
        if (key.empty()) continue;
        lines.emplace_back(std::move(key), unescape_language_value(std::wstring_view(line).substr(eq + 1)));
    }
    return lines;
}

// Merges parsed lines into `texts`; true when there was at least one.
bool merge_language_lines(const std::vector<LanguageLine>& lines, TextMap& texts) {
    for (const auto& [key, value] : lines) {
        auto it = texts.find(key);
        if (it == texts.end()) {
            texts.emplace(key, value);
            continue;
        }
        // A file line cannot carry trailing blanks (lines are trimmed), so a text such as
        // "Failed to create printer port: " would lose its blank on every round trip.
        // When the file holds exactly that text minus its trailing blanks, keep the text.
        const std::wstring& current = it->second;
        const std::size_t kept = current.find_last_not_of(L' ');
        const std::size_t core = kept == std::wstring::npos ? 0 : kept + 1;
        if (core < current.size() && std::wstring_view(current).substr(0, core) == value) continue;
        it->second = value;
    }
    return !lines.empty();
}

// Every catalog refreshes the language files and reads one of them, on every page the
// web server builds. What the program derives from a file's bytes is kept here, so that
// as long as a file is unchanged it is neither read nor parsed again.
//
// A file counts as unchanged when its stamp (size, write time, change time, file id) is
// the one seen when its bytes were read. Write times can be coarse (2 s on FAT, a clock
// tick elsewhere), so a file written shortly before it was read could be edited again
// within the same tick at the same size. Such an entry stays "unsettled": while it is,
// every use reads the file again and compares the bytes. An entry settles once its bytes
// are confirmed at a moment when the file's times lay at least kSettleSeconds in the
// past: any later write then gets a later time, hence a new stamp.
struct CachedLanguageFile {
    fs::FileStamp stamp;
    std::string bytes;
    bool settled = false;
    // Derived from `bytes` on first need.
    std::optional<bool> valid_utf8;
    std::optional<std::vector<LanguageLine>> lines;
    // Refresh found nothing to rewrite in this text, as built-in file and as listed file.
    bool builtin_current = false;
    bool line_ends_current = false;
    // The lines merged over a built-in table, per table (a file is read over one table,
    // but the same path could serve two codes).
    std::vector<std::pair<const TextMap*, SharedTexts>> merged;
};

constexpr std::int64_t kSettleSeconds = 3;
constexpr std::size_t kMaxCachedFiles = 256;  // many folders (tests): start over

std::map<std::wstring, CachedLanguageFile>& language_file_cache() {
    static std::map<std::wstring, CachedLanguageFile> cache;
    return cache;
}

// The cached file at `path`, read again when it may have changed; null when it is not a
// regular file or cannot be read. Caller holds language_files_mutex().
CachedLanguageFile* cached_language_file(const std::wstring& path) {
    auto& cache = language_file_cache();
    // The clock is read before the stamp, so a write after the read below carries a time
    // no earlier than this one (less the file system's resolution, within kSettleSeconds).
    const std::int64_t now_s = clock::unix_now();
    fs::FileStamp stamp;
    if (!fs::file_stamp(path, stamp)) {
        cache.erase(path);
        return nullptr;
    }
    auto it = cache.find(path);
    if (it != cache.end() && it->second.settled && it->second.stamp == stamp) return &it->second;

    std::string bytes;
    if (!fs::read_file(path, bytes)) {
        cache.erase(path);
        return nullptr;
    }
    if (it == cache.end() || it->second.bytes != bytes) {
        if (it == cache.end() && cache.size() >= kMaxCachedFiles) cache.clear();
        CachedLanguageFile fresh;
        fresh.bytes = std::move(bytes);
        it = cache.insert_or_assign(path, std::move(fresh)).first;
    }
    CachedLanguageFile& entry = it->second;
    entry.stamp = stamp;
    const std::int64_t newest_ns = std::max(stamp.modified_ns, stamp.changed_ns);
    entry.settled = newest_ns < (now_s - kSettleSeconds) * 1000000000LL;
    return &entry;
}

bool is_valid_utf8_file(CachedLanguageFile& file) {
    if (!file.valid_utf8) file.valid_utf8 = is_valid_utf8(strip_bom(file.bytes));
    return *file.valid_utf8;
}

// The accepted lines, decoded as read_utf8_text_file does (invalid bytes included).
const std::vector<LanguageLine>& language_lines(CachedLanguageFile& file) {
    if (!file.lines) file.lines = parse_language_text(utf8_to_wide(strip_bom(file.bytes)));
    return *file.lines;
}

bool load_language_file_unlocked(const std::wstring& path, TextMap& texts) {
    CachedLanguageFile* file = cached_language_file(path);
    return file != nullptr && merge_language_lines(language_lines(*file), texts);
}

// `base` with the file's lines merged over it, built once while the file is unchanged;
// null when the file is missing or has no usable line.
SharedTexts merged_language_file_unlocked(const std::wstring& path, const SharedTexts& base) {
    CachedLanguageFile* file = cached_language_file(path);
    if (file == nullptr || language_lines(*file).empty()) return nullptr;
    for (const auto& [table, texts] : file->merged)
        if (table == base.get()) return texts;
    auto texts = std::make_shared<TextMap>(*base);
    merge_language_lines(language_lines(*file), *texts);
    file->merged.emplace_back(base.get(), texts);
    return texts;
}

// Replaces the file; its cache entry goes, since the next look must read what landed.
void replace_language_file(const std::wstring& path, std::string_view body) {
    if (write_utf8_file_replacing(path, body, true)) language_file_cache().erase(path);
}

// The file of `file_name` in the folder, matched without regard to case as Windows file
// systems match names, so that "FR.txt" serves "fr" on Linux too. `listing` is the folder's
// listing when the caller has one. The exact name comes first; of several names that
// differ only in case (possible on Linux) the first in code unit order is taken; with none
// the result is the path of `file_name` itself.
std::wstring resolve_language_file(const std::wstring& folder, const std::wstring& file_name,
                                   const std::vector<fs::DirEntry>* listing) {
    const std::wstring exact = path_join(folder, file_name);
    std::vector<fs::DirEntry> own;
    if (listing == nullptr) {
        if (fs::exists(exact) || !fs::list_directory(folder, own)) return exact;
        listing = &own;
    }
    const std::wstring wanted = locale::lower_case(file_name);
    const std::wstring* found = nullptr;
    for (const auto& entry : *listing) {
        if (entry.is_directory) continue;
        if (entry.name == file_name) return exact;
        if (locale::lower_case(entry.name) != wanted) continue;
        if (found == nullptr || Utf16Less{}(entry.name, *found)) found = &entry.name;
    }
    // Not listed (written since the listing, or no listing): the name as asked.
    return found != nullptr ? path_join(folder, *found) : exact;
}

std::wstring language_file_name(const std::wstring& code) {
    return normalize_language(code) + L".txt";
}

// Brings the built-in language files up to date and converts LF-only files; returns the
// folder's listing as it was before (empty when it could not be read).
std::vector<fs::DirEntry> refresh_language_files_unlocked(const std::wstring& folder) {
    std::vector<fs::DirEntry> entries;
    if (!fs::is_directory(folder) && !fs::create_directories(folder)) return entries;
    if (!fs::list_directory(folder, entries)) entries.clear();

    // Every page request refreshes, so each file costs one stat here in the steady state.
    std::vector<std::wstring> builtin_paths;
    for (const wchar_t* code : {L"zh-cn", L"tw", L"en"}) {
        const std::wstring path = resolve_language_file(folder, language_file_name(code), &entries);
        builtin_paths.push_back(path);
        CachedLanguageFile* file = cached_language_file(path);
        if (file == nullptr) {
            // Present but not a readable file (a folder, say): leave it.
            if (fs::exists(path)) continue;
            replace_language_file(path, wide_to_utf8(language_file_text(builtin_texts(code))));
            continue;
        }
        // Not UTF-8 (decoding would turn its bytes into U+FFFD): leave it.
        if (file->builtin_current || !is_valid_utf8_file(*file)) continue;
        TextMap texts = builtin_texts(code);
        merge_language_lines(language_lines(*file), texts);
        const std::string new_body = wide_to_utf8(language_file_text(texts));
        const std::string_view old_bytes = file->bytes;
        if (old_bytes.size() == kUtf8Bom.size() + new_body.size() && old_bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom &&
            old_bytes.substr(kUtf8Bom.size()) == new_body) {
            file->builtin_current = true;
            continue;
        }
        replace_language_file(path, new_body);
    }

    for (const auto& entry : entries) {
        if (entry.is_directory || !is_txt_file_name(entry.name)) continue;
        const std::wstring path = path_join(folder, entry.name);
        // A built-in file was just left as CR LF text, written as such or left as not UTF-8.
        if (std::find(builtin_paths.begin(), builtin_paths.end(), path) != builtin_paths.end()) continue;
        CachedLanguageFile* file = cached_language_file(path);
        if (file == nullptr || file->line_ends_current) continue;
        const std::string_view body = strip_bom(file->bytes);
        if (!is_valid_utf8_file(*file) || body.find('\n') == std::string_view::npos ||
            body.find("\r\n") != std::string_view::npos) {
            file->line_ends_current = true;
            continue;
        }
        std::string converted;
        converted.reserve(body.size() + body.size() / 16 + 16);
        for (char ch : body) {
            if (ch == '\n') converted += '\r';
            converted += ch;
        }
        replace_language_file(path, converted);
    }
    return entries;
}

}  // namespace

bool Utf16Less::operator()(std::wstring_view a, std::wstring_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        return utf16_rank(a[i]) < utf16_rank(b[i]);
    }
    return a.size() < b.size();
}

TextMap builtin_texts(const std::wstring& code) {
    return *builtin_table(normalize_language(code));
}

std::wstring escape_language_value(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t ch : text) {
        switch (ch) {
            case L'\\': out += L"\\\\"; break;
            case L'\r': out += L"\\r"; break;
            case L'\n': out += L"\\n"; break;
            case L'\t': out += L"\\t"; break;
            default: out += ch; break;
        }
    }
    return out;
}

std::wstring unescape_language_value(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t ch = text[i];
        if (ch == L'\\' && i + 1 < text.size()) {
            const wchar_t next = text[i + 1];
            wchar_t decoded = 0;
            switch (next) {
                case L'r': decoded = L'\r'; break;
                case L'n': decoded = L'\n'; break;
                case L't': decoded = L'\t'; break;
                case L'\\': decoded = L'\\'; break;
                default: break;
            }
            if (decoded != 0) {
                out += decoded;
                ++i;
                continue;
            }
        }
        out += ch;
    }
    return out;
}

std::wstring language_file_text(const TextMap& texts) {
    std::wstring out = L"# Spoolgate language file\r\n# Edit the values after '=' and restart the app.\r\n\r\n";
    for (const auto& [key, text] : texts) {
        out += key;
        out += L'=';
        out += escape_language_value(text);
        out += L"\r\n";
    }
    return out;
}

TextCatalog::TextCatalog() : TextCatalog(path_join(program_folder(), L"language")) {}

TextCatalog::TextCatalog(std::wstring language_folder)
    : language_folder_(std::move(language_folder)),
      current_code_(L"en"),
      active_texts_(english_table()),
      fallback_texts_(english_table()) {}

TextCatalog TextCatalog::for_language(const std::wstring& code) {
    TextCatalog catalog;
    catalog.set_language(code);
    return catalog;
}

std::wstring TextCatalog::text(std::wstring_view key) const {
    if (auto it = active_texts_->find(key); it != active_texts_->end()) return it->second;
    if (auto it = fallback_texts_->find(key); it != fallback_texts_->end()) return it->second;
    return std::wstring(key);
}

bool TextCatalog::set_language(const std::wstring& code) {
    std::lock_guard<std::mutex> lock(language_files_mutex());
    const std::vector<fs::DirEntry> entries = refresh_language_files_unlocked(language_folder_);
    const auto file_of = [&](const std::wstring& c) {
        return resolve_language_file(language_folder_, language_file_name(c), &entries);
    };
    fallback_texts_ = english_table();
    const std::wstring c = normalize_language(code);
    if (c == L"zh-cn" || c == L"tw" || c == L"en") {
        current_code_ = c;
        const SharedTexts& table = builtin_table(c);
        SharedTexts merged = merged_language_file_unlocked(file_of(c), table);
        active_texts_ = merged ? std::move(merged) : table;
        return true;
    }
    if (SharedTexts merged = merged_language_file_unlocked(file_of(c), english_table())) {
        current_code_ = c;
        active_texts_ = std::move(merged);
        return true;
    }
    current_code_ = L"en";
    SharedTexts merged = merged_language_file_unlocked(file_of(L"en"), english_table());
    active_texts_ = merged ? std::move(merged) : english_table();
    return true;
}

std::vector<std::wstring> TextCatalog::available_languages() const {
    std::vector<std::wstring> codes = {L"zh-cn", L"tw", L"en"};
    std::vector<fs::DirEntry> entries;
    {
        std::lock_guard<std::mutex> lock(language_files_mutex());
        entries = refresh_language_files_unlocked(language_folder_);
    }
    for (const auto& entry : entries) {
        if (entry.is_directory || !is_txt_file_name(entry.name)) continue;
        const std::wstring code = normalize_language(entry.name.substr(0, entry.name.find(L'.')));
        if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
        codes.push_back(code);
    }
    std::sort(codes.begin() + 2, codes.end(), Utf16Less{});
    return codes;
}

std::wstring TextCatalog::language_file_path(const std::wstring& code) const {
    return resolve_language_file(language_folder_, language_file_name(code), nullptr);
}

bool TextCatalog::load_language_file(const std::wstring& code, TextMap& texts) const {
    std::lock_guard<std::mutex> lock(language_files_mutex());
    return load_language_file_unlocked(language_file_path(code), texts);
}

void TextCatalog::refresh_language_files() const {
    std::lock_guard<std::mutex> lock(language_files_mutex());
    refresh_language_files_unlocked(language_folder_);
}

}  // namespace sg
