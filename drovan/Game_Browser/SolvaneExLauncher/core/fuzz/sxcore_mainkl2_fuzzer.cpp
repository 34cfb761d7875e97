// The main document and the main KL2 text, both from outside: the input is
// read as the main KL2 (no environment, so no game KL2 is fetched) and as
// the main document file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FuzzRoot.h"
#include "plat/dialogs.h"
#include "sxcore/CxDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path root = sxfuzz::ScratchRoot();
    plat::DialogRecorder::ForceHeadless(true);
    plat::DialogRecorder::Reset();
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::char_traits<char>::length(text.c_str()));

    CxDocument kl2;
    int result = kl2.SetKL2ForMain(text.c_str());
    if (result != CxDocument::kKL2Loaded && result != CxDocument::kErrNotParsed) __builtin_trap();
    if (result == CxDocument::kKL2Loaded && (kl2.GatewayURL().size() > 259 || kl2.GameCount() != 0)) __builtin_trap();

    const std::filesystem::path file = root / "exlauncher.main.xml";
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    CxDocument main;
    result = main.LoadMainXML(file.c_str());
    if (result != CxDocument::kDone && result != CxDocument::kErrMainDocument) __builtin_trap();
    if (main.MainKL2Override().size() > 259) __builtin_trap();
    return 0;
}
