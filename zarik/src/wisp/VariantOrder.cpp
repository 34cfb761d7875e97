// Ordering and hashing of variants. The hash feeds map buckets, and the
// bucket order is the order in which maps are written: keep it exact.
#include <cstring>

#include "wisp/BigInt.h"
#include "wisp/HashBytes.h"
#include "wisp/Table.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace wisp {

namespace {

// Differences of doubles below this count as equal.
constexpr double kDoubleEpsilon = 2.220446e-16;

template <class T>
int Order(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

uint32_t HashBigEndian(uint64_t value, int bytes, uint32_t seed) {
    uint8_t buffer[8];
    for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    return HashBytes(buffer, static_cast<size_t>(bytes), seed);
}

int CompareBytes(const VariantValue::Bytes& a, const VariantValue::Bytes& b) {
    uint32_t common = a.length < b.length ? a.length : b.length;
    if (common > 0) {
        int order = std::memcmp(a.data, b.data, common);
        if (order != 0) return order < 0 ? -1 : 1;
    }
    return Order(a.length, b.length);
}

int CompareLists(const VariantList& a, const VariantList& b) {
    size_t common = a.GetCount() < b.GetCount() ? a.GetCount() : b.GetCount();
    for (size_t i = 0; i < common; ++i) {
        int order = a[i].Compare(b[i]);
        if (order != 0) return order;
    }
    return Order(a.GetCount(), b.GetCount());
}

// Equal or not: 0 when both hold as many entries and every key of a is in b
// with an equal value.
int CompareMaps(const VariantMap& a, const VariantMap& b) {
    if (a.GetCount() != b.GetCount()) return Order(a.GetCount(), b.GetCount());
    VariantMap::Iterator it(a);
    while (it.Next()) {
        const Variant* value = b.Find(it.GetKey());
        if (value == nullptr) return 1;
        int order = it.GetValue().Compare(*value);
        if (order != 0) return order;
    }
    return 0;
}

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

int CompareTables(const Table& a, const Table& b) {
    if (a.GetRowCount() != b.GetRowCount() || a.GetColumnCount() != b.GetColumnCount()) return -1;
    for (size_t row = 0; row < a.GetRowCount(); ++row) {
        if (CompareLists(a.GetRow(row).GetCells(), b.GetRow(row).GetCells()) != 0) return -1;
    }
    for (size_t column = 0; column < a.GetColumnCount(); ++column) {
        if (a.GetColumnType(column) != b.GetColumnType(column)) return -1;
        if (!EqualNoCase(a.GetColumnName(column), b.GetColumnName(column))) return -1;
    }
    return 0;
}

}  // namespace

int Variant::Compare(const Variant& other) const {
    if (m_type != other.m_type) return Order(m_type, other.m_type);
    const VariantValue& a = m_value;
    const VariantValue& b = other.m_value;
    switch (m_type) {
    case TYPE_BOOL: return Order(a.b, b.b);
    case TYPE_CHAR: return Order(a.c, b.c);
    case TYPE_INT: return Order(a.i, b.i);
    case TYPE_LONG:
    case TYPE_DATE: return Order(a.l, b.l);
    case TYPE_DOUBLE: {
        double difference = a.d - b.d;
        if (difference < kDoubleEpsilon && difference > -kDoubleEpsilon) return 0;
        return difference > 0 ? 1 : -1;
    }
    case TYPE_STRING:
    case TYPE_BINARY: return CompareBytes(a.bytes, b.bytes);
    case TYPE_BIGINT: return a.bigint->Compare(*b.bigint);
    case TYPE_LIST: return CompareLists(*a.list, *b.list);
    case TYPE_MAP: return CompareMaps(*a.map, *b.map);
    case TYPE_TABLE: return CompareTables(*a.table, *b.table);
    default: return 0;
    }
}

uint32_t Variant::Hash(uint32_t seed) const {
    uint32_t hash = HashBytes(&m_type, 1, seed);
    switch (m_type) {
    case TYPE_BOOL: return HashBytes(&m_value.b, 1, hash);
    case TYPE_CHAR: return HashBytes(&m_value.c, 1, hash);
    case TYPE_INT: return HashBigEndian(static_cast<uint32_t>(m_value.i), 4, hash);
    case TYPE_LONG:
    case TYPE_DATE: return HashBigEndian(static_cast<uint64_t>(m_value.l), 8, hash);
    case TYPE_DOUBLE: {
        uint64_t bits = 0;
        std::memcpy(&bits, &m_value.d, sizeof bits);
        return HashBigEndian(bits, 8, hash);
    }
    case TYPE_STRING:
    case TYPE_BINARY: return HashBytes(m_value.bytes.data, m_value.bytes.length, hash);
    case TYPE_BIGINT: {
        const BigInt& value = *m_value.bigint;
        std::vector<uint8_t> bytes;
        bytes.reserve(value.GetWordCount() * 4);
        for (size_t i = value.GetWordCount(); i-- > 0;) {
            uint32_t word = value.GetWords()[i];
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
        return HashBytes(bytes.data(), bytes.size(), hash);
    }
    case TYPE_LIST:
        for (const Variant& item : *m_value.list) hash = item.Hash(hash);
        return hash;
    case TYPE_MAP: {
        VariantMap::Iterator it(*m_value.map);
        while (it.Next()) hash = it.GetValue().Hash(it.GetKey().Hash(hash));
        return hash;
    }
    case TYPE_TABLE: {
        const Table& table = *m_value.table;
        for (size_t column = 0; column < table.GetColumnCount(); ++column) {
            const char* name = table.GetColumnName(column);
            hash = HashBytes(name, std::strlen(name), hash);
            uint32_t type = static_cast<uint32_t>(table.GetColumnType(column));
            uint8_t little[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                 static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
            hash = HashBytes(little, sizeof little, hash);
        }
        for (size_t row = 0; row < table.GetRowCount(); ++row) {
            for (const Variant& cell : table.GetRow(row).GetCells()) hash = cell.Hash(hash);
        }
        return hash;
    }
    default: return hash;
    }
}

}  // namespace wisp
