#include "platform/process.h"

#include <vector>

#include "common/text.h"
#include "platform/win32/win_util.h"

namespace sg::proc {

bool run_process(const std::wstring& command_line, std::uint32_t* exit_code, std::wstring* output) {
    UniqueHandle read_end, write_end;
    if (output != nullptr) {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.bInheritHandle = TRUE;
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return false;
        read_end = UniqueHandle(r);
        write_end = UniqueHandle(w);
        if (!::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return false;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    // Only the pipe and standard input go to the child: an inherited listening socket
    // would keep its port bound for as long as the child runs.
    UniqueHandle input;
    std::vector<HANDLE> inherited;
    std::vector<char> attributes;
    if (output != nullptr) {
        HANDLE own_input = ::GetStdHandle(STD_INPUT_HANDLE);
        HANDLE dup = nullptr;
        if (own_input != nullptr && own_input != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), own_input, ::GetCurrentProcess(), &dup, 0, TRUE,
                              DUPLICATE_SAME_ACCESS))
            input = UniqueHandle(dup);
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = input.get();
        si.StartupInfo.hStdOutput = write_end.get();
        si.StartupInfo.hStdError = write_end.get();
        inherited.push_back(write_end.get());
        if (input) inherited.push_back(input.get());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (size != 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                            inherited.size() * sizeof(HANDLE), nullptr, nullptr))
                si.lpAttributeList = list;
            else
                ::DeleteProcThreadAttributeList(list);
        }
    }
    // CreateProcessW may write into the command line buffer.
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | (si.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr ? TRUE : FALSE,
                                          flags, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD start_error = ::GetLastError();
    if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
    write_end.reset();
    input.reset();
    if (!started) {
        read_end.reset();
        ::SetLastError(start_error);
        return false;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    std::string bytes;
    if (output != nullptr) {
        char buf[4096];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
            bytes.append(buf, n);
        }
        read_end.reset();
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (exit_code != nullptr) *exit_code = code;
    if (output != nullptr) {
        *output = is_valid_utf8(bytes) ? utf8_to_wide(bytes) : std::wstring();
        if (output->empty() && !bytes.empty()) decode_system_code_page(bytes, *output);
    }
    return true;
}

bool is_administrator() {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                    0, 0, 0, &admins))
        return false;
    BOOL member = FALSE;
    if (!::CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
    ::FreeSid(admins);
    return member != FALSE;
}

bool netsh_firewall_available() { return true; }

bool decode_system_code_page(std::string_view bytes, std::wstring& text) {
    text.clear();
    if (bytes.empty()) return true;
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                        nullptr, 0);
    if (n <= 0) return false;
    text.resize(static_cast<std::size_t>(n));
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                              text.data(), n) != n) {
        text.clear();
        return false;
    }
    return true;
}

bool create_unique_temp_file(const std::wstring& folder, const std::wstring& prefix, std::wstring& path) {
    wchar_t buf[MAX_PATH + 1] = {0};
    if (::GetTempFileNameW(folder.c_str(), prefix.c_str(), 0, buf) == 0) return false;
    path = buf;
    return true;
}

bool copy_file(const std::wstring& source, const std::wstring& target) {
    return ::CopyFileW(source.c_str(), target.c_str(), FALSE) != 0;
}

bool make_deletable(const std::wstring& path) {
    return ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

bool create_folder(const std::wstring& path) {
    return ::CreateDirectoryW(path.c_str(), nullptr) != 0 || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool remove_folder(const std::wstring& path) { return ::RemoveDirectoryW(path.c_str()) != 0; }

std::uint32_t tick_count() { return ::GetTickCount(); }

}  // namespace sg::proc
