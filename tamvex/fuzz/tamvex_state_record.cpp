// Resume records found on disk: validating one must never fault, read past
// the input or past a value, whatever the record holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace {

wisp::Variant Text(const char* s) { return wisp::Variant(s, 1); }

// "demo.bin": 2500 bytes in 3 pieces of 1000; the digests are bytes 1, 2, 3.
std::string Metainfo() {
    wisp::Variant top;
    wisp::VariantMap& map = top.SetMap();
    map.Insert(Text("spec ver"), wisp::Variant(int32_t{3}));
    wisp::Variant date;
    date.SetLong(1);
    map.Insert(Text("creation date"), date);
    wisp::Variant info;
    wisp::VariantMap& infoMap = info.SetMap();
    infoMap.Insert(Text("piece length"), wisp::Variant(int32_t{1000}));
    infoMap.Insert(Text("name"), Text("demo.bin"));
    std::string digests;
    for (int i = 0; i < 3; ++i) digests.append(20, static_cast<char>(i + 1));
    wisp::Variant pieces;
    pieces.SetBytes(digests.data(), static_cast<uint32_t>(digests.size()), 1);  // an owned copy
    infoMap.Insert(Text("pieces"), pieces);
    infoMap.Insert(Text("is package"), wisp::Variant(false));
    wisp::Variant length;
    length.SetLong(2500);
    infoMap.Insert(Text("length"), length);
    map.Insert(Text("info"), info);
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_CALL);
    message.SetMethod("metainfo");
    wisp::VariantList values;
    values.Append(top);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TamvexMetaFile* meta = [] {
        auto* m = new TamvexMetaFile;
        const std::string bytes = Metainfo();
        if (!m->Load(bytes.data(), bytes.size())) std::abort();
        return m;
    }();
    BitField bits;
    bits.Assign(3, nullptr);
    tamvex::StateRecord record;
    record.Bind(meta, &bits);
    record.Validate(data, size);
    return 0;
}
