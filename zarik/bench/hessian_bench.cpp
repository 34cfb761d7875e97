// Hessian codec throughput: encodes and decodes a message of about 1 MiB of
// mixed values (maps of strings and ints, lists, byte blocks) and copies the
// same bytes with memcpy in the same run as the baseline.
//   ratio = decode MB/s / memcpy MB/s
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wisp/Hessian.h"
#include "wisp/HessianMessage.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr size_t kTargetSize = 1 << 20;
constexpr double kMinSeconds = 0.2;
constexpr int kRounds = 5;

wisp::VariantList MakeValues() {
    wisp::VariantList values;
    std::string block(2048, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    // Sized as the values are added: the header and end take 4 bytes.
    wisp::MemoryWriter probe;
    for (int record = 0; probe.GetLength() + 4 < kTargetSize; ++record) {
        wisp::Variant& entry = values.Grow();
        wisp::VariantMap& map = entry.SetMap();
        char text[64];
        std::snprintf(text, sizeof text, "peer-%06d.example.invalid", record);
        map.Insert(wisp::Variant("Host"), wisp::Variant(text));
        map.Insert(wisp::Variant("Port"), wisp::Variant(10000 + record % 5000));
        map.Insert(wisp::Variant("PeerId"), wisp::Variant(record));
        map.Insert(wisp::Variant("Relay"), wisp::Variant(record % 3 == 0));
        wisp::Variant list;
        wisp::VariantList& items = list.SetList();
        for (int i = 0; i < 8; ++i) items.Append(wisp::Variant(record * 8 + i));
        items.Append(wisp::Variant("tail"));
        map.Insert(wisp::Variant("Channels"), list);
        if (record % 4 == 0) {
            wisp::Variant bytes;
            bytes.SetBytes(block.data(), static_cast<uint32_t>(block.size()), 1);
            map.Insert(wisp::Variant("Block"), bytes);
        }
        wisp::Hessian::WriteValue(probe, entry);
    }
    return values;
}

template <class Work>
double MegabytesPerSecond(size_t bytes, Work work) {
    using Clock = std::chrono::steady_clock;
    size_t rounds = 0;
    auto start = Clock::now();
    double seconds = 0;
    do {
        work();
        ++rounds;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < kMinSeconds);
    return static_cast<double>(bytes) * static_cast<double>(rounds) / seconds / 1e6;
}

}  // namespace

const toolargs::Tool kTool{
    "hessian_bench",
    "usage: hessian_bench\n"
    "Encodes and decodes a Hessian message of about 1 MiB of mixed values beside a\n"
    "memcpy of the same bytes. Prints ratio=<decode MB/s / memcpy MB/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    wisp::VariantList values = MakeValues();
    wisp::HessianMessage message;
    wisp::MemoryWriter encoded;
    if (!message.Write(encoded, values)) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    const size_t size = encoded.GetLength();

    auto encode = [&] {
        wisp::MemoryWriter writer;
        if (!message.Write(writer, values) || writer.GetLength() != size) std::abort();
    };
    auto decode = [&] {
        wisp::MemoryReader reader(encoded.GetData(), size);
        wisp::HessianMessage read;
        wisp::VariantList decoded;
        if (!read.Read(decoded, reader) || decoded.GetCount() != values.GetCount()) std::abort();
    };
    std::vector<char> target(size);
    auto copy = [&] {
        std::memcpy(target.data(), encoded.GetData(), size);
        // Keep the copy from being optimised away.
        if (target[size / 2] != encoded.GetData()[size / 2]) std::abort();
    };
    // Interleaved rounds, best of each: a busy machine slows a round, never
    // speeds it up.
    double encodeRate = 0;
    double decodeRate = 0;
    double copyRate = 0;
    for (int round = 0; round < kRounds; ++round) {
        encodeRate = std::max(encodeRate, MegabytesPerSecond(size, encode));
        decodeRate = std::max(decodeRate, MegabytesPerSecond(size, decode));
        copyRate = std::max(copyRate, MegabytesPerSecond(size, copy));
    }

    std::printf("hessian_bench: message %zu bytes, %zu values\n", size, values.GetCount());
    std::printf("encode_MBps=%.1f decode_MBps=%.1f memcpy_MBps=%.1f\n", encodeRate, decodeRate, copyRate);
    std::printf("ratio=%.4f\n", decodeRate / copyRate);
    return 0;
}
