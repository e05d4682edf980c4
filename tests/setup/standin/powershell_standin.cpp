// A stand-in powershell.exe for running the installer's batch part under Wine, where no
// real PowerShell exists. It does what the two PowerShell commands of the batch part
// ask: "-Command <extraction>" keeps the "#PS1# " lines of %SELF% (prefix removed) and
// writes them to %PS1OUT% as UTF-8 with byte-order mark and CR LF, as .NET's ReadAllLines
// and WriteAllLines do; "-File <script>" copies the script to %STANDIN_RECORD% and exits
// with %STANDIN_EXIT%. STANDIN_FAIL_EXTRACT=1 makes the extraction fail.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool read_file(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Lines split at CR LF, CR or LF, as StreamReader.ReadLine splits them.
std::vector<std::string> read_all_lines(std::string text) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-Command") == 0) {
            if (env("STANDIN_FAIL_EXTRACT") == "1") {
                std::fprintf(stderr, "stand-in: extraction refused\n");
                return 1;
            }
            std::string self;
            if (!read_file(env("SELF"), self)) return 2;
            std::string out = "\xEF\xBB\xBF";
            const std::string prefix = "#PS1# ";
            for (const auto& line : read_all_lines(self))
                if (line.compare(0, prefix.size(), prefix) == 0) out += line.substr(prefix.size()) + "\r\n";
            return write_file(env("PS1OUT"), out) ? 0 : 3;
        }
        if (std::strcmp(argv[i], "-File") == 0 && i + 1 < argc) {
            std::string script;
            if (!read_file(argv[i + 1], script)) return 4;
            write_file(env("STANDIN_RECORD"), script);
            return std::atoi(env("STANDIN_EXIT").c_str());
        }
    }
    return 5;
}
