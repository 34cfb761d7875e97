#include "wisp/HessianStreamReader.h"

#if defined(VUQ_VARIANT_TAMVEX)

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "plat/host.h"
#include "wisp/Hessian.h"
#include "wisp/Table.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace wisp {

bool HessianStreamReader::Read(void* buffer, size_t n) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (n > 0 && m_pushed > 0) {
        *out++ = m_pushback[0];
        std::memmove(m_pushback, m_pushback + 1, --m_pushed);
        --n;
    }
    while (n > 0) {
        int got = m_source.Read(out, n);
        if (got == 0) {
            plat::SetLastError(plat::err::kBrokenPipe);
            return false;
        }
        if (got < 0 || static_cast<size_t>(got) > n) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool HessianStreamReader::Peek(uint8_t& byte) {
    if (m_pushed == 0) {
        if (!Read(&byte, 1)) return false;
        m_pushback[m_pushed++] = byte;
        return true;
    }
    byte = m_pushback[0];
    return true;
}

bool HessianStreamReader::ReadBE(uint64_t& value, int bytes) {
    uint8_t buffer[8];
    if (!Read(buffer, static_cast<size_t>(bytes))) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | buffer[i];
    return true;
}

bool HessianStreamReader::Expect(uint8_t tag) {
    uint8_t byte = 0;
    return ReadByte(byte) && byte == tag;
}

bool HessianStreamReader::SkipOptionalCount() {
    uint8_t next = 0;
    if (!Peek(next)) return false;
    if (next != 'l') return true;
    uint64_t ignored = 0;
    return ReadByte(next) && ReadBE(ignored, 4);
}

bool HessianStreamReader::ReadValue(Variant& value) { return ReadValue(value, 0); }

bool HessianStreamReader::ReadValue(Variant& out, int depth) {
    uint8_t tag = 0;
    if (!ReadByte(tag)) return false;
    uint64_t value = 0;
    switch (tag) {
    case 'N': out.Clear(); return true;
    case 'T': out.SetBool(true); return true;
    case 'F': out.SetBool(false); return true;
    case 'z': out.Reset(Variant::TYPE_END); return true;
    case 'C':
        if (!ReadBE(value, 1)) return false;
        out.SetChar(static_cast<int8_t>(value));
        return true;
    case 'I':
        if (!ReadBE(value, 4)) return false;
        out.SetInt(static_cast<int32_t>(static_cast<uint32_t>(value)));
        return true;
    case 'L':
        if (!ReadBE(value, 8)) return false;
        out.SetLong(static_cast<int64_t>(value));
        return true;
    case 'd':
        if (!ReadBE(value, 8)) return false;
        out.SetDate(static_cast<int64_t>(value));
        return true;
    case 'D': {
        if (!ReadBE(value, 8)) return false;
        double number = 0;
        std::memcpy(&number, &value, sizeof number);
        out.SetDouble(number);
        return true;
    }
    case 'S':
    case 's':
    case 'B':
    case 'b': return ReadChunked(tag, out);
    case 'V':
    case 'M':
    case 'Z':
        if (depth >= Hessian::kMaxDepth) return false;
        return tag == 'V' ? ReadList(out, depth) : (tag == 'M' ? ReadMap(out, depth) : ReadTable(out, depth));
    default: return false;
    }
}

bool HessianStreamReader::ReadChunked(uint8_t first, Variant& out) {
    const bool binary = first == 'B' || first == 'b';
    const uint8_t more = binary ? 'b' : 's';
    const uint8_t last = binary ? 'B' : 'S';
    std::string bytes;
    for (uint8_t tag = first;;) {
        uint64_t length = 0;
        if (!ReadBE(length, 2)) return false;
        // As in the memory decoder: a chunk that announces more is at most
        // kChunkSize; only a final chunk may use the whole 16-bit length.
        if (tag == more && length > Hessian::kChunkSize) return false;
        size_t at = bytes.size();
        if (at + length >= UINT32_MAX) return false;
        bytes.resize(at + length);
        if (!Read(bytes.data() + at, length)) return false;
        if (tag == last) break;
        if (!ReadByte(tag) || (tag != more && tag != last)) return false;
    }
    char* data = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (data == nullptr) throw std::bad_alloc();
    std::memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = '\0';
    out.AdoptBytes(binary ? Variant::TYPE_BINARY : Variant::TYPE_STRING, data, static_cast<uint32_t>(bytes.size()));
    return true;
}

bool HessianStreamReader::ReadItems(VariantList& list, int depth) {
    for (;;) {
        Variant& item = list.Grow();
        if (!ReadValue(item, depth)) return false;
        if (item.IsEnd()) {
            list.RemoveAt(list.GetCount() - 1);
            return true;
        }
    }
}

bool HessianStreamReader::ReadList(Variant& out, int depth) {
    VariantList& list = out.SetList();
    return SkipOptionalCount() && ReadItems(list, depth + 1);
}

bool HessianStreamReader::ReadMap(Variant& out, int depth) {
    VariantMap& map = out.SetMap();
    for (;;) {
        Variant key;
        if (!ReadValue(key, depth + 1)) return false;
        if (key.IsEnd()) return true;
        VariantMap::Node* node = map.AddNode(std::move(key), Variant());
        if (!ReadValue(node->value, depth + 1)) return false;
        if (node->value.IsEnd()) {
            node->value.Clear();
            return false;
        }
    }
}

bool HessianStreamReader::ReadName(char* name, size_t& length) {
    uint64_t value = 0;
    if (!ReadBE(value, 2) || value > Hessian::kChunkSize) return false;
    length = static_cast<size_t>(value);
    if (!Read(name, length)) return false;
    name[length] = '\0';
    return true;
}

bool HessianStreamReader::ReadTable(Variant& out, int depth) {
    Table& table = out.SetTable();
    uint64_t columns = 0;
    if (!Expect('V') || !Expect('l') || !ReadBE(columns, 4)) return false;
    // Column names and type names are each at most one chunk long.
    std::string name(Hessian::kChunkSize + 1, '\0');
    std::string typeName(Hessian::kChunkSize + 1, '\0');
    for (uint64_t i = 0; i < columns; ++i) {
        size_t nameLength = 0;
        size_t typeLength = 0;
        if (!Expect('S') || !ReadName(name.data(), nameLength) || !Expect('t') ||
            !ReadName(typeName.data(), typeLength)) {
            return false;
        }
        table.AddColumn(std::string(name.data(), nameLength).c_str(),
                        Variant::TypeFromName(std::string(typeName.data(), typeLength).c_str()));
    }
    if (!Expect('z') || !Expect('V') || !SkipOptionalCount()) return false;
    for (;;) {
        uint8_t tag = 0;
        if (!ReadByte(tag)) return false;
        if (tag == 'z') return Expect('z');
        if (tag != 'V') return false;
        if (!ReadItems(table.AddRow(false).GetCells(), depth + 1)) return false;
    }
}

}  // namespace wisp

#endif  // VUQ_VARIANT_TAMVEX
