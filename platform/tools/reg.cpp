// reg: shows and edits the registry of the state root (PELMORA_ROOT).
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//
// KEY is "ROOT\sub\key" with ROOT one of HKCR, HKCU, HKLM, HKU, HKCC or their
// long names. TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items
// separated by "\0" in DATA), REG_DWORD and REG_QWORD (decimal or 0x hex),
// REG_BINARY (hex digits), REG_NONE. Exit code 0 on success, 1 on failure.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plat/paths.h"
#include "plat/registry.h"
#include "toolargs/ToolArgs.h"

namespace {

using plat::reg::Key;

struct Options {
    std::string command;
    std::string keyPath;
    std::optional<std::string> valueName;  // set by /v or /ve
    bool allValues = false;                // /va
    bool recurse = false;                  // /s
    std::string type = "REG_SZ";
    std::string data;
};

struct TypeName {
    const char* name;
    uint32_t type;
};

constexpr TypeName kTypes[] = {
    {"REG_NONE", plat::reg::kNone},          {"REG_SZ", plat::reg::kString},
    {"REG_EXPAND_SZ", plat::reg::kExpandString}, {"REG_BINARY", plat::reg::kBinary},
    {"REG_DWORD", plat::reg::kDword},        {"REG_MULTI_SZ", plat::reg::kMultiString},
    {"REG_QWORD", plat::reg::kQword},
};

const char* TypeToName(uint32_t type) {
    for (const auto& t : kTypes) {
        if (t.type == type) return t.name;
    }
    return "REG_UNKNOWN";
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

// A failed call: a registry file that cannot be opened is named with its
// cause, whatever the call was; other failures say `otherwise`.
int Failed(uint32_t rc, const std::string& otherwise) {
    if (rc == plat::reg::kCantOpenRegistry) {
        const std::string why = plat::reg::LastStoreFailure();
        return Fail(why.empty() ? "cannot open the registry " + plat::reg::DatabasePath() : why);
    }
    return Fail(otherwise);
}

bool ParseArgs(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 3) {
        error = "needs a command and a key";
        return false;
    }
    o.command = argv[1];
    o.keyPath = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "missing value after " + a;
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (plat::EqualsNoCase(a, "/v")) {
            std::string v;
            if (!next(v)) return false;
            o.valueName = v;
        } else if (plat::EqualsNoCase(a, "/ve")) {
            o.valueName = "";
        } else if (plat::EqualsNoCase(a, "/va")) {
            o.allValues = true;
        } else if (plat::EqualsNoCase(a, "/s")) {
            o.recurse = true;
        } else if (plat::EqualsNoCase(a, "/t")) {
            if (!next(o.type)) return false;
        } else if (plat::EqualsNoCase(a, "/d")) {
            if (!next(o.data)) return false;
        } else if (plat::EqualsNoCase(a, "/f")) {
            // Never asks anyway.
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

// Splits "HKCU\Software\X" into its root and the rest.
bool SplitKey(const std::string& path, Key& root, std::string& sub) {
    size_t sep = path.find('\\');
    auto r = plat::reg::RootFromName(path.substr(0, sep));
    if (!r) return false;
    root = *r;
    sub = sep == std::string::npos ? std::string() : path.substr(sep + 1);
    return true;
}

std::string FormatData(uint32_t type, const std::vector<uint8_t>& data) {
    char buf[32];
    switch (type) {
        case plat::reg::kString:
        case plat::reg::kExpandString: {
            std::string s(data.begin(), data.end());
            return s.substr(0, s.find('\0'));
        }
        case plat::reg::kMultiString: {
            std::string out;
            std::string item;
            for (uint8_t c : data) {
                if (c != 0) {
                    item += static_cast<char>(c);
                    continue;
                }
                if (item.empty()) break;
                if (!out.empty()) out += "\\0";
                out += item;
                item.clear();
            }
            return out;
        }
        case plat::reg::kDword:
        case plat::reg::kQword:
            if (data.size() == 4 || data.size() == 8) {
                unsigned long long v = 0;
                for (size_t i = 0; i < data.size(); ++i) v |= static_cast<unsigned long long>(data[i]) << (8 * i);
                std::snprintf(buf, sizeof(buf), "0x%llx", v);
                return buf;
            }
            [[fallthrough]];
        default: {
            std::string out;
            for (uint8_t c : data) {
                std::snprintf(buf, sizeof(buf), "%02X", c);
                out += buf;
            }
            return out;
        }
    }
}

void PrintValue(Key key, const char* name) {
    uint32_t type = 0;
    uint32_t size = 0;
    if (plat::reg::QueryValue(key, name, &type, nullptr, &size) != plat::err::kSuccess) return;
    std::vector<uint8_t> data(size);
    if (plat::reg::QueryValue(key, name, &type, data.data(), &size) != plat::err::kSuccess) return;
    data.resize(size);
    std::printf("    %s    %s    %s\n", *name != '\0' ? name : "(Default)", TypeToName(type),
                FormatData(type, data).c_str());
}

void PrintKey(Key key, const std::string& path, const std::optional<std::string>& only, bool recurse) {
    std::printf("%s\n", path.c_str());
    if (only) {
        PrintValue(key, only->c_str());
    } else {
        char name[plat::reg::kMaxNameLength + 1];
        for (uint32_t i = 0;; ++i) {
            uint32_t nameSize = sizeof(name);
            if (plat::reg::EnumValue(key, i, name, &nameSize, nullptr, nullptr, nullptr) != plat::err::kSuccess) break;
            PrintValue(key, name);
        }
    }
    std::printf("\n");
    char sub[plat::reg::kMaxNameLength + 1];
    for (uint32_t i = 0;; ++i) {
        uint32_t subSize = sizeof(sub);
        if (plat::reg::EnumKey(key, i, sub, &subSize) != plat::err::kSuccess) break;
        if (!recurse) {
            std::printf("%s\\%s\n", path.c_str(), sub);
            continue;
        }
        Key child;
        if (plat::reg::OpenKey(key, sub, &child) == plat::err::kSuccess) {
            PrintKey(child, path + "\\" + sub, only, true);
            plat::reg::CloseKey(child);
        }
    }
}

bool ParseNumber(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10);
    return errno == 0 && end != nullptr && *end == '\0' && text[0] != '-';
}

bool EncodeData(const Options& o, uint32_t& type, std::vector<uint8_t>& bytes, std::string& error) {
    bool known = false;
    for (const auto& t : kTypes) {
        if (plat::EqualsNoCase(o.type, t.name)) {
            type = t.type;
            known = true;
        }
    }
    if (!known) {
        error = "unknown type " + o.type;
        return false;
    }
    if (type == plat::reg::kDword || type == plat::reg::kQword) {
        uint64_t v = 0;
        std::string text = o.data.empty() ? "0" : o.data;
        if (!ParseNumber(text, v) || (type == plat::reg::kDword && v > 0xFFFFFFFFull)) {
            error = "invalid number " + o.data;
            return false;
        }
        size_t n = type == plat::reg::kDword ? 4 : 8;
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (type == plat::reg::kBinary || type == plat::reg::kNone) {
        if (o.data.size() % 2 != 0) {
            error = "binary data needs an even number of hex digits";
            return false;
        }
        for (size_t i = 0; i < o.data.size(); i += 2) {
            char* end = nullptr;
            std::string pair = o.data.substr(i, 2);
            long v = std::strtol(pair.c_str(), &end, 16);
            if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
                error = "invalid hex data";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(v));
        }
    } else if (type == plat::reg::kMultiString) {
        std::string text = o.data;
        for (size_t at; (at = text.find("\\0")) != std::string::npos;) text.replace(at, 2, std::string(1, '\0'));
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
        bytes.push_back(0);
    } else {
        bytes.assign(o.data.begin(), o.data.end());
        bytes.push_back(0);
    }
    return true;
}

int Query(const Options& o, Key root, const std::string& sub) {
    Key key;
    if (uint32_t rc = plat::reg::OpenKey(root, sub.c_str(), &key); rc != plat::err::kSuccess) {
        return Failed(rc, "The system was unable to find the specified registry key or value.");
    }
    if (o.valueName) {
        uint32_t size = 0;
        if (uint32_t rc = plat::reg::QueryValue(key, o.valueName->c_str(), nullptr, nullptr, &size);
            rc != plat::err::kSuccess) {
            plat::reg::CloseKey(key);
            return Failed(rc, "The system was unable to find the specified registry key or value.");
        }
    }
    std::printf("\n");
    PrintKey(key, o.keyPath, o.valueName, o.recurse);
    plat::reg::CloseKey(key);
    return 0;
}

int Add(const Options& o, Key root, const std::string& sub) {
    Key key;
    uint32_t rc = plat::reg::CreateKey(root, sub.c_str(), &key);
    if (rc != plat::err::kSuccess) return Failed(rc, "cannot create the key (error " + std::to_string(rc) + ")");
    if (o.valueName) {
        uint32_t type = 0;
        std::vector<uint8_t> bytes;
        std::string error;
        if (!EncodeData(o, type, bytes, error)) {
            plat::reg::CloseKey(key);
            return Fail(error);
        }
        rc = plat::reg::SetValue(key, o.valueName->c_str(), type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    plat::reg::CloseKey(key);
    if (rc != plat::err::kSuccess) return Failed(rc, "cannot write the value (error " + std::to_string(rc) + ")");
    std::printf("The operation completed successfully.\n");
    return 0;
}

int Delete(const Options& o, Key root, const std::string& sub) {
    uint32_t rc;
    if (o.valueName || o.allValues) {
        Key key;
        rc = plat::reg::OpenKey(root, sub.c_str(), &key);
        if (rc == plat::err::kSuccess) {
            if (o.valueName) {
                rc = plat::reg::DeleteValue(key, o.valueName->c_str());
            } else {
                char name[plat::reg::kMaxNameLength + 1];
                uint32_t nameSize = sizeof(name);
                while (rc == plat::err::kSuccess &&
                       plat::reg::EnumValue(key, 0, name, &nameSize, nullptr, nullptr, nullptr) == plat::err::kSuccess) {
                    rc = plat::reg::DeleteValue(key, name);
                    nameSize = sizeof(name);
                }
            }
            plat::reg::CloseKey(key);
        }
    } else {
        if (sub.empty()) return Fail("a root key cannot be deleted");
        rc = plat::reg::DeleteTree(root, sub.c_str());
    }
    if (rc != plat::err::kSuccess) return Failed(rc, "The system was unable to find the specified registry key or value.");
    std::printf("The operation completed successfully.\n");
    return 0;
}

}  // namespace

const toolargs::Tool kTool{
    "reg",
    "usage: reg query  KEY [/v NAME | /ve] [/s]\n"
    "       reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "       reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "Shows and edits the registry of the state root (PELMORA_ROOT). KEY is \"ROOT\\sub\\key\"\n"
    "with ROOT one of HKCR, HKCU, HKLM, HKU, HKCC or their long names. TYPE: REG_SZ\n"
    "(default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \"\\0\" in DATA), REG_DWORD\n"
    "and REG_QWORD (decimal or 0x hex), REG_BINARY (hex digits), REG_NONE.\n"
    "Exit codes: 0 success, 1 failure, 2 usage.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    // Its own switches are "/x" after the key (which ParseArgs names when
    // unknown); a dash where the command or key stands is no switch either.
    for (int i = 1; i < argc && i < 3; ++i) {
        if (toolargs::IsOption(argv[i])) return toolargs::UnknownOption(kTool, argv[i]);
    }
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, o, error)) return toolargs::UsageError(kTool, error);
    Key root;
    std::string sub;
    if (!SplitKey(o.keyPath, root, sub)) return Fail("invalid key name " + o.keyPath);
    if (plat::EqualsNoCase(o.command, "query")) return Query(o, root, sub);
    if (plat::EqualsNoCase(o.command, "add")) return Add(o, root, sub);
    if (plat::EqualsNoCase(o.command, "delete")) return Delete(o, root, sub);
    return Fail("unknown command " + o.command);
}
