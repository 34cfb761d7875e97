// Fuzz target: the version comparison. The input is split at its first zero
// byte into an installed XML text and a listed version text. Oracles: a
// parsed version prints back to an equal one, comparison is antisymmetric
// and a version equals itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VersionCompare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 32768) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t zero = all.find('\0');
    const std::string_view xml = zero == std::string_view::npos ? all : all.substr(0, zero);
    const std::string_view listedText = zero == std::string_view::npos ? all : all.substr(zero + 1);

    const std::optional<divuvez::FourPartVersion> listed = divuvez::ParseFourPartVersion(listedText);
    const std::optional<divuvez::FourPartVersion> installed = divuvez::XmlVersionFromText(xml);
    if (listed) {
        const divuvez::FourPartVersion& v = *listed;
        const std::string printed = std::to_string(v.parts[0]) + "," + std::to_string(v.parts[1]) + "." +
                                    std::to_string(v.parts[2]) + "." + std::to_string(v.parts[3]);
        const std::optional<divuvez::FourPartVersion> again = divuvez::ParseFourPartVersion(printed);
        if (!again || !(*again == v)) std::abort();
        if (divuvez::ComparePartVersions(v, v) != divuvez::kVersionEqual) std::abort();
    }
    if (listed && installed) {
        const int forward = divuvez::ComparePartVersions(*installed, *listed);
        const int backward = divuvez::ComparePartVersions(*listed, *installed);
        if (forward != -backward) std::abort();
        if ((forward == divuvez::kVersionEqual) != (*installed == *listed)) std::abort();
    }
    return 0;
}
