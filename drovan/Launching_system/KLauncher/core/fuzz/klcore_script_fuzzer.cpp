// Launcher scripts from outside: cipher text decoded with the test key,
// read as a script, and a text with variables expanded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "klcore/KLArgParser.h"
#include "klcore/LaunchScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Folders the script names stay in a scratch state root.
    static const bool rooted = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "klcore_fuzz_XXXXXX").string();
        const char* dir = mkdtemp(pattern.data());
        if (dir == nullptr) return false;
        setenv("PELMORA_ROOT", dir, 1);
        static std::string root = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)rooted;
    static const kl::CipherKey key{*kl::ParseHex128("dbf8a326fba888ce27c8dc5ad1b97d51"), 0x10001};
    std::string text;
    kl::DecodeCipherText(data, size, key, &text);
    CKLArgParser parser;
    parser.ParseArgument("pelmora://x?k22e=G&k3e=u&klii=http://h/s&pub10e=514");
    LaunchScript& script = *parser.Script();
    // Plain input as a script too, so the reader sees readable XML.
    script.LoadFromMemory(std::string(reinterpret_cast<const char*>(data), size));
    script.LoadFromMemory(text);
    {
        std::string out;
        script.ExpandVariables(std::string(reinterpret_cast<const char*>(data), size), &out);
        script.ExpandGameArgument(&out);
        script.ReadButtons();
        ScriptFont font;
        script.ReadFont("push", &font);
        script.ReadFontColor("other");
    }
    return 0;
}
