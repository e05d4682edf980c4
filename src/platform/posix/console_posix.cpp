#include "platform/console.h"

#include <cstdio>
#include <mutex>

#include "common/text.h"

namespace sg::console {

void write_line(const std::wstring& line) {
    static std::mutex m;
    const std::string bytes = wide_to_utf8(line) + "\n";
    std::lock_guard<std::mutex> lock(m);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace sg::console
