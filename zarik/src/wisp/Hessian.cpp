#include "wisp/Hessian.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "wisp/Table.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace wisp::Hessian {

namespace {

// --- writing ---

bool WriteTagged(MemoryWriter& writer, char tag, uint64_t value, int bytes) {
    uint8_t buffer[9];
    buffer[0] = static_cast<uint8_t>(tag);
    for (int i = 0; i < bytes; ++i) buffer[1 + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    return writer.Write(buffer, static_cast<size_t>(bytes) + 1);
}

// Chunks of kChunkSize tagged `more`, then the rest (even none) tagged `last`.
bool WriteChunked(MemoryWriter& writer, char more, char last, const char* bytes, size_t length) {
    while (length > kChunkSize) {
        if (!WriteTagged(writer, more, kChunkSize, 2) || !writer.Write(bytes, kChunkSize)) return false;
        bytes += kChunkSize;
        length -= kChunkSize;
    }
    return WriteTagged(writer, last, length, 2) && writer.Write(bytes, length);
}

bool WriteName(MemoryWriter& writer, char tag, const char* name) {
    size_t length = std::strlen(name);
    if (length > kChunkSize) return false;
    return WriteTagged(writer, tag, length, 2) && writer.Write(name, length);
}

bool WriteTable(MemoryWriter& writer, const Table& table) {
    if (!writer.WriteByte('Z') || !writer.WriteByte('V') ||
        !WriteTagged(writer, 'l', table.GetColumnCount(), 4)) {
        return false;
    }
    for (size_t column = 0; column < table.GetColumnCount(); ++column) {
        if (!WriteName(writer, 'S', table.GetColumnName(column)) ||
            !WriteName(writer, 't', Variant::GetTypeName(table.GetColumnType(column)))) {
            return false;
        }
    }
    if (!writer.WriteByte('z') || !writer.WriteByte('V') || !WriteTagged(writer, 'l', table.GetRowCount(), 4)) {
        return false;
    }
    for (size_t row = 0; row < table.GetRowCount(); ++row) {
        if (!writer.WriteByte('V')) return false;
        for (const Variant& cell : table.GetRow(row).GetCells()) {
            if (!WriteValue(writer, cell)) return false;
        }
        if (!writer.WriteByte('z')) return false;
    }
    return writer.WriteByte('z') && writer.WriteByte('z');
}

// --- reading ---

class ValueReader {
public:
    explicit ValueReader(MemoryReader& in) : m_in(in) {}

    // depth: the number of containers around the value.
    bool Read(Variant& out, int depth);

private:
    bool Expect(uint8_t tag) {
        uint8_t byte = 0;
        return m_in.ReadByte(byte) && byte == tag;
    }
    bool PeekIs(uint8_t tag) const {
        uint8_t byte = 0;
        return m_in.PeekAt(0, &byte, 1) && byte == tag;
    }
    bool ReadChunked(uint8_t first, Variant& out);
    bool ReadList(Variant& out, int depth);
    bool ReadMap(Variant& out, int depth);
    bool ReadTable(Variant& out, int depth);
    // Values until 'z' (not kept) into the list.
    bool ReadItems(VariantList& list, int depth);
    // A 16-bit length of at most kChunkSize and the bytes.
    bool ReadName(std::string& name);

    MemoryReader& m_in;
};

bool ValueReader::Read(Variant& out, int depth) {
    uint8_t tag = 0;
    if (!m_in.ReadByte(tag)) return false;
    switch (tag) {
    case 'N': out.Clear(); return true;
    case 'T': out.SetBool(true); return true;
    case 'F': out.SetBool(false); return true;
    case 'z': out.Reset(Variant::TYPE_END); return true;
    case 'C': {
        uint8_t value = 0;
        if (!m_in.ReadByte(value)) return false;
        out.SetChar(static_cast<int8_t>(value));
        return true;
    }
    case 'I': {
        uint32_t value = 0;
        if (!m_in.ReadUInt32BE(value)) return false;
        out.SetInt(static_cast<int32_t>(value));
        return true;
    }
    case 'L':
    case 'd': {
        uint64_t value = 0;
        if (!m_in.ReadUInt64BE(value)) return false;
        if (tag == 'L') {
            out.SetLong(static_cast<int64_t>(value));
        } else {
            out.SetDate(static_cast<int64_t>(value));
        }
        return true;
    }
    case 'D': {
        uint64_t bits = 0;
        if (!m_in.ReadUInt64BE(bits)) return false;
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        out.SetDouble(value);
        return true;
    }
    case 'S':
    case 's':
    case 'B':
    case 'b': return ReadChunked(tag, out);
    case 'V':
    case 'M':
    case 'Z':
        if (depth >= kMaxDepth) return false;
        return tag == 'V' ? ReadList(out, depth) : (tag == 'M' ? ReadMap(out, depth) : ReadTable(out, depth));
    default: return false;
    }
}

bool ValueReader::ReadChunked(uint8_t first, Variant& out) {
    const bool binary = first == 'B' || first == 'b';
    const uint8_t more = binary ? 'b' : 's';
    const uint8_t last = binary ? 'B' : 'S';
    const uint8_t type = binary ? Variant::TYPE_BINARY : Variant::TYPE_STRING;

    // Walk the chunks on a copy of the reader first, so the value gets one
    // buffer of its exact length and nothing is allocated for bytes that are
    // not there.
    MemoryReader scan = m_in;
    size_t total = 0;
    for (uint8_t tag = first;;) {
        uint16_t length = 0;
        if (!scan.ReadUInt16BE(length)) return false;
        // Chunks of a chunked value are at most kChunkSize; a lone final
        // chunk may use the whole 16-bit length.
        if (first == more && length > kChunkSize) return false;
        if (!scan.Skip(length)) return false;
        total += length;
        if (tag == last) break;
        if (!scan.ReadByte(tag) || (tag != more && tag != last)) return false;
    }
    if (total >= UINT32_MAX) return false;

    char* data = static_cast<char*>(std::malloc(total + 1));
    if (data == nullptr) throw std::bad_alloc();
    size_t filled = 0;
    for (uint8_t tag = first;;) {
        uint16_t length = 0;
        m_in.ReadUInt16BE(length);
        m_in.ReadExact(data + filled, length);
        filled += length;
        if (tag == last) break;
        m_in.ReadByte(tag);
    }
    data[total] = '\0';
    out.AdoptBytes(type, data, static_cast<uint32_t>(total));
    return true;
}

bool ValueReader::ReadItems(VariantList& list, int depth) {
    for (;;) {
        Variant& item = list.Grow();
        if (!Read(item, depth)) return false;
        if (item.IsEnd()) {
            list.RemoveAt(list.GetCount() - 1);
            return true;
        }
    }
}

bool ValueReader::ReadList(Variant& out, int depth) {
    VariantList& list = out.SetList();
    if (PeekIs('l')) {
        uint32_t ignored = 0;
        if (!m_in.Skip(1) || !m_in.ReadUInt32BE(ignored)) return false;
    }
    return ReadItems(list, depth + 1);
}

bool ValueReader::ReadMap(Variant& out, int depth) {
    VariantMap& map = out.SetMap();
    for (;;) {
        Variant key;
        if (!Read(key, depth + 1)) return false;
        if (key.IsEnd()) return true;
        // Every pair is kept, equal keys included.
        VariantMap::Node* node = map.AddNode(std::move(key), Variant());
        if (!Read(node->value, depth + 1)) return false;
        if (node->value.IsEnd()) {
            node->value.Clear();
            return false;
        }
    }
}

bool ValueReader::ReadName(std::string& name) {
    uint16_t length = 0;
    if (!m_in.ReadUInt16BE(length) || length > kChunkSize) return false;
    const uint8_t* bytes = m_in.Take(length);
    if (bytes == nullptr) return false;
    name.assign(reinterpret_cast<const char*>(bytes), length);
    return true;
}

bool ValueReader::ReadTable(Variant& out, int depth) {
    Table& table = out.SetTable();
    uint32_t columns = 0;
    if (!Expect('V') || !Expect('l') || !m_in.ReadUInt32BE(columns)) return false;
    std::string name;
    std::string typeName;
    // The count is not trusted for any allocation: each column must be read.
    for (uint32_t i = 0; i < columns; ++i) {
        if (!Expect('S') || !ReadName(name) || !Expect('t') || !ReadName(typeName)) return false;
        table.AddColumn(name.c_str(), Variant::TypeFromName(typeName.c_str()));
    }
    if (!Expect('z') || !Expect('V')) return false;
    if (PeekIs('l')) {
        uint32_t ignored = 0;
        if (!m_in.Skip(1) || !m_in.ReadUInt32BE(ignored)) return false;
    }
    for (;;) {
        uint8_t tag = 0;
        if (!m_in.ReadByte(tag)) return false;
        if (tag == 'z') return Expect('z');
        if (tag != 'V') return false;
        if (!ReadItems(table.AddRow(false).GetCells(), depth + 1)) return false;
    }
}

}  // namespace

bool WriteValue(MemoryWriter& writer, const Variant& value) {
    const void* data = value.GetData();
    switch (value.GetType()) {
    case Variant::TYPE_NULL: return writer.WriteByte('N');
    case Variant::TYPE_BOOL: return writer.WriteByte(value.GetBool() ? 'T' : 'F');
    case Variant::TYPE_CHAR: return WriteTagged(writer, 'C', static_cast<uint8_t>(value.GetChar()), 1);
    case Variant::TYPE_INT: return WriteTagged(writer, 'I', static_cast<uint32_t>(value.GetInt()), 4);
    case Variant::TYPE_LONG: return WriteTagged(writer, 'L', static_cast<uint64_t>(value.GetLong()), 8);
    case Variant::TYPE_DATE: return WriteTagged(writer, 'd', static_cast<uint64_t>(value.GetDate()), 8);
    case Variant::TYPE_DOUBLE: {
        uint64_t bits = 0;
        std::memcpy(&bits, data, sizeof bits);
        return WriteTagged(writer, 'D', bits, 8);
    }
    case Variant::TYPE_STRING: return WriteChunked(writer, 's', 'S', value.GetString(), value.GetDataSize());
    case Variant::TYPE_BINARY: return WriteChunked(writer, 'b', 'B', value.GetString(), value.GetDataSize());
    case Variant::TYPE_LIST: {
        const VariantList& list = *value.GetList();
        if (!writer.WriteByte('V') || !WriteTagged(writer, 'l', list.GetCount(), 4)) return false;
        for (const Variant& item : list) {
            if (!WriteValue(writer, item)) return false;
        }
        return WriteEnd(writer);
    }
    case Variant::TYPE_MAP: {
        if (!writer.WriteByte('M')) return false;
        VariantMap::Iterator it(*value.GetMap());
        while (it.Next()) {
            if (!WriteValue(writer, it.GetKey()) || !WriteValue(writer, it.GetValue())) return false;
        }
        return WriteEnd(writer);
    }
    case Variant::TYPE_TABLE: return WriteTable(writer, *value.GetTable());
    default: return false;
    }
}

bool WriteEnd(MemoryWriter& writer) { return writer.WriteByte('z'); }

bool ReadValue(MemoryReader& reader, Variant& value) { return ValueReader(reader).Read(value, 0); }

}  // namespace wisp::Hessian
