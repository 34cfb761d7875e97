// Replays a fuzz target's corpus without libFuzzer: every file named on the
// command line, or found in a folder named there, is fed to the target once.
// A path that cannot be read (missing, a folder that cannot be listed) is
// named on stderr and ends the run with 2 before any input runs: a corpus
// that is not there is no corpus that passed. Exit 1 when there was no input.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr int kUsage = 2;

std::string ProgramName(const char* argv0) { return fs::path(argv0 != nullptr ? argv0 : "fuzz").filename().string(); }

// The files a path names (itself, or the files beneath a folder), or false
// with the reason in `why`.
bool InputsOf(const fs::path& path, std::vector<fs::path>* inputs, std::string* why) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        *why = ec.message();
        return false;
    }
    if (fs::is_directory(status)) {
        fs::recursive_directory_iterator it(path, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec) && !ec) inputs->push_back(it->path());
        }
        if (ec) *why = ec.message();
        return !ec;
    }
    if (!fs::is_regular_file(status)) {
        *why = "not a file or a folder";
        return false;
    }
    inputs->push_back(path);
    return true;
}

bool RunFile(const fs::path& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = ProgramName(argc > 0 ? argv[0] : nullptr);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string why;
        if (!InputsOf(argv[i], &inputs, &why)) {
            std::fprintf(stderr, "%s: cannot read the input %s: %s\n", name.c_str(), argv[i], why.c_str());
            return kUsage;
        }
    }
    for (const fs::path& input : inputs) {
        std::string why;
        if (!RunFile(input, &why)) {
            std::fprintf(stderr, "%s: cannot read the input %s: %s\n", name.c_str(), input.c_str(), why.c_str());
            return kUsage;
        }
    }
    // An empty input is always worth a run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
