// tamvex_makemeta: the metainfo of one content file (a Hessian message
// holding one map), for the demo, the tests and the benchmarks.
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

const toolargs::Tool kTool{
    "tamvex_makemeta",
    "usage: tamvex_makemeta --file PATH --out META [--piece-length N] [--name NAME]\n"
    "                       [--cdn URL]... [--tracker URL] [--lb HOST:PORT] [--service NAME]\n"
    "Writes the metainfo of one content file (a Hessian call \"metainfo\" holding one map):\n"
    "  --file PATH          the content file; its pieces are hashed with SHA-1\n"
    "  --out META           the metainfo file to write\n"
    "  --piece-length N     bytes per piece (default 1048576, at most 1 GiB)\n"
    "  --name NAME          the content's name (default: the file's name)\n"
    "  --cdn URL            a CDN address of the content (repeat for more)\n"
    "  --tracker URL        the tracker (\"announce\")\n"
    "  --lb HOST:PORT       the tracker's load balancer\n"
    "  --service NAME       the service name (default \"demo\")\n"
    "Prints \"pieces=N length=BYTES\". Exit codes: 0 written, 1 failure, 2 usage.\n"};

wisp::Variant Text(const std::string& s) { return wisp::Variant(s.c_str(), 1); }
wisp::Variant Bytes(const std::string& s) {
    wisp::Variant v;
    v.SetBytes(s.data(), static_cast<uint32_t>(s.size()), 1);
    return v;
}
wisp::Variant Long(int64_t n) {
    wisp::Variant v;
    v.SetLong(n);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file, out, name, tracker, balancer, service = "demo";
    std::vector<std::string> cdns;
    long pieceLength = 1 << 20;
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return toolargs::Reject(kTool, arg);
        const std::string value = argv[++i];
        if (arg == "--file") file = value;
        else if (arg == "--out") out = value;
        else if (arg == "--name") name = value;
        else if (arg == "--cdn") cdns.push_back(value);
        else if (arg == "--tracker") tracker = value;
        else if (arg == "--lb") balancer = value;
        else if (arg == "--service") service = value;
        else if (arg == "--piece-length") pieceLength = std::strtol(value.c_str(), nullptr, 10);
        else return toolargs::Reject(kTool, arg);
    }
    if (file.empty() || out.empty()) return toolargs::UsageError(kTool, "--file and --out are needed");
    if (pieceLength <= 0 || pieceLength > (1L << 30)) return toolargs::UsageError(kTool, "--piece-length: 1 to 1073741824");
    if (name.empty()) name = file.substr(file.find_last_of('/') + 1);

    std::ifstream in(file, std::ios::binary);
    if (!in) return toolargs::Fail(kTool, "cannot read " + file + ": " + std::strerror(errno));
    std::string digests, edges;
    std::vector<char> piece(static_cast<size_t>(pieceLength));
    int64_t length = 0;
    for (;;) {
        in.read(piece.data(), pieceLength);
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        length += got;
        unsigned char digest[SHA_DIGEST_LENGTH];
        if (got >= 20) {
            SHA1(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(got), digest);
        } else {
            // Short pieces are hashed padded with zeros to 20 bytes.
            std::string padded(20, '\0');
            padded.replace(0, static_cast<size_t>(got), piece.data(), static_cast<size_t>(got));
            SHA1(reinterpret_cast<const unsigned char*>(padded.data()), padded.size(), digest);
        }
        digests.append(reinterpret_cast<const char*>(digest), sizeof digest);
        edges.push_back(piece[0]);
        edges.push_back(piece[static_cast<size_t>(got) - 1]);
        if (got < pieceLength) break;
    }

    wisp::Variant info;
    wisp::VariantMap& infoMap = info.SetMap();
    infoMap.Insert(Text("piece length"), wisp::Variant(static_cast<int32_t>(pieceLength)));
    infoMap.Insert(Text("name"), Text(name));
    infoMap.Insert(Text("pieces"), Bytes(digests));
    infoMap.Insert(Text("pieces bytes"), Bytes(edges));
    infoMap.Insert(Text("is package"), wisp::Variant(false));
    infoMap.Insert(Text("length"), Long(length));

    wisp::Variant top;
    wisp::VariantMap& map = top.SetMap();
    map.Insert(Text("spec ver"), wisp::Variant(5));
    map.Insert(Text("service name"), Text(service));
    map.Insert(Text("load balancer"), Text(balancer));
    map.Insert(Text("creation date"), Long(static_cast<int64_t>(std::time(nullptr)) * 1000));
    if (!tracker.empty()) map.Insert(Text("announce"), Text(tracker));
    wisp::Variant list;
    wisp::VariantList& items = list.SetList();
    for (const std::string& cdn : cdns) items.Append(Text(cdn));
    map.Insert(Text("cdn list"), list);
    map.Insert(Text("info"), info);

    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_CALL);
    message.SetMethod("metainfo");
    wisp::VariantList values;
    values.Append(top);
    wisp::MemoryWriter writer;
    if (!message.Write(writer, values)) {
        return toolargs::Fail(kTool, "the metainfo could not be encoded");
    }
    std::ofstream target(out, std::ios::binary | std::ios::trunc);
    if (!target) return toolargs::Fail(kTool, "cannot write " + out + ": " + std::strerror(errno));
    target.write(writer.GetData(), static_cast<std::streamsize>(writer.GetLength()));
    target.close();
    if (!target) return toolargs::Fail(kTool, "cannot write " + out);
    std::printf("pieces=%zu length=%lld\n", digests.size() / 20, static_cast<long long>(length));
    return 0;
}
