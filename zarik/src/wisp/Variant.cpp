#include "wisp/Variant.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "wisp/BasicString.h"
#include "wisp/BigInt.h"
#include "wisp/Table.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace wisp {

namespace {

// A copy of the bytes with a NUL after them.
char* DuplicateBytes(const void* bytes, uint32_t length) {
    char* copy = static_cast<char*>(std::malloc(size_t{length} + 1));
    if (copy == nullptr) throw std::bad_alloc();
    if (length > 0) std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

struct TypeName {
    int code;
    const char* name;
};

constexpr TypeName kTypeNames[] = {
    {Variant::TYPE_NULL, "null"},     {Variant::TYPE_BOOL, "bool"},     {Variant::TYPE_CHAR, "char"},
    {Variant::TYPE_INT, "int"},       {Variant::TYPE_LONG, "long"},     {Variant::TYPE_DOUBLE, "double"},
    {Variant::TYPE_DATE, "date"},     {Variant::TYPE_STRING, "string"}, {Variant::TYPE_BINARY, "binary"},
    {Variant::TYPE_BIGINT, "bigint"}, {Variant::TYPE_XML, "xml"},       {Variant::TYPE_REMOTE, "remote"},
    {Variant::TYPE_REF, "ref"},       {Variant::TYPE_LIST, "list"},     {Variant::TYPE_MAP, "map"},
    {Variant::TYPE_TABLE, "table"},   {Variant::TYPE_NUMBER, "number"}, {Variant::TYPE_END, "end"},
};

}  // namespace

Variant::Variant(bool value) { SetBool(value); }

Variant::Variant(int32_t value) { SetInt(value); }

Variant::Variant(const char* text, int own) {
    if (text == nullptr) return;
    if (own == 1) {
        SetString(text);
    } else {
        SetStringRef(text, static_cast<uint32_t>(std::strlen(text)), 0);
    }
}

Variant::Variant(const BasicString& text) {
    SetStringRef(text.c_str(), static_cast<uint32_t>(text.GetLength()), 0);
}

Variant::Variant(VariantMap& map) : m_type(TYPE_MAP) { m_value.map = &map; }

Variant::Variant(const Variant& other) { Assign(other, true); }

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) Assign(other, true);
    return *this;
}

Variant::Variant(Variant&& other) noexcept
    : m_type(std::exchange(other.m_type, TYPE_NULL)), m_owner(std::exchange(other.m_owner, 0)), m_value(other.m_value) {
    other.m_value.Zero();
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        Clear();
        m_type = std::exchange(other.m_type, TYPE_NULL);
        m_owner = std::exchange(other.m_owner, 0);
        m_value = other.m_value;
        other.m_value.Zero();
    }
    return *this;
}

bool Variant::IsHeapType(int code) {
    return (code >= TYPE_STRING && code <= TYPE_BIGINT) || (code >= TYPE_LIST && code <= TYPE_TABLE);
}

void Variant::Clear() {
    if (m_owner != 0) {
        switch (m_type) {
        case TYPE_STRING:
        case TYPE_BINARY: std::free(m_value.bytes.data); break;
        case TYPE_BIGINT: delete m_value.bigint; break;
        case TYPE_LIST: delete m_value.list; break;
        case TYPE_MAP: delete m_value.map; break;
        case TYPE_TABLE: delete m_value.table; break;
        default: break;
        }
    }
    m_type = TYPE_NULL;
    m_owner = 0;
    m_value.Zero();
}

void Variant::Reset(int type) {
    Clear();
    m_type = IsHeapType(type) ? TYPE_NULL : static_cast<uint8_t>(type);
}

const void* Variant::GetData() const { return const_cast<Variant*>(this)->GetData(); }

void* Variant::GetData() {
    switch (m_type) {
    case TYPE_BOOL: return &m_value.b;
    case TYPE_CHAR: return &m_value.c;
    case TYPE_INT: return &m_value.i;
    case TYPE_LONG:
    case TYPE_DATE: return &m_value.l;
    case TYPE_DOUBLE: return &m_value.d;
    case TYPE_STRING:
    case TYPE_BINARY: return m_value.bytes.data;
    case TYPE_BIGINT: return m_value.bigint;
    case TYPE_LIST: return m_value.list;
    case TYPE_MAP: return m_value.map;
    case TYPE_TABLE: return m_value.table;
    default: return nullptr;
    }
}

uint32_t Variant::GetDataSize() const {
    switch (m_type) {
    case TYPE_BOOL:
    case TYPE_CHAR: return 1;
    case TYPE_INT: return 4;
    case TYPE_LONG:
    case TYPE_DOUBLE:
    case TYPE_DATE: return 8;
    case TYPE_STRING:
    case TYPE_BINARY: return m_value.bytes.length;
    case TYPE_BIGINT: return static_cast<uint32_t>(4 * m_value.bigint->GetWordCount());
    case TYPE_LIST: return static_cast<uint32_t>(m_value.list->GetCount());
    case TYPE_MAP: return static_cast<uint32_t>(m_value.map->GetCount());
    case TYPE_TABLE: return static_cast<uint32_t>(m_value.table->GetRowCount());
    default: return 0;
    }
}

const char* Variant::GetString() const {
    return m_type == TYPE_STRING || m_type == TYPE_BINARY ? m_value.bytes.data : nullptr;
}

void Variant::Set(uint8_t type, uint8_t owner, const VariantValue& value) {
    // The value is taken first: it may have been made from this variant.
    VariantValue taken = value;
    Clear();
    m_type = type;
    m_owner = owner;
    m_value = taken;
}

namespace {

template <class T>
VariantValue Scalar(T VariantValue::*member, T value) {
    VariantValue v;
    v.*member = value;
    return v;
}

VariantValue BytesValue(const void* bytes, uint32_t length) {
    VariantValue v;
    v.bytes = VariantValue::Bytes{static_cast<char*>(const_cast<void*>(bytes)), length};
    return v;
}

}  // namespace

void Variant::SetBool(bool value) { Set(TYPE_BOOL, 0, Scalar<uint8_t>(&VariantValue::b, value ? 1 : 0)); }
void Variant::SetChar(int8_t value) { Set(TYPE_CHAR, 0, Scalar(&VariantValue::c, value)); }
void Variant::SetInt(int32_t value) { Set(TYPE_INT, 0, Scalar(&VariantValue::i, value)); }
void Variant::SetLong(int64_t value) { Set(TYPE_LONG, 0, Scalar(&VariantValue::l, value)); }
void Variant::SetDouble(double value) { Set(TYPE_DOUBLE, 0, Scalar(&VariantValue::d, value)); }
void Variant::SetDate(int64_t milliseconds) { Set(TYPE_DATE, 0, Scalar(&VariantValue::l, milliseconds)); }

void Variant::CopyBytes(uint8_t type, const void* bytes, uint32_t length) {
    Set(type, 1, BytesValue(DuplicateBytes(bytes, length), length));
}

void Variant::SetString(const char* text) {
    if (text == nullptr) {
        Clear();
        return;
    }
    CopyBytes(TYPE_STRING, text, static_cast<uint32_t>(std::strlen(text)));
}

void Variant::SetStringRef(const char* text, uint32_t length, int own) {
    Set(TYPE_STRING, own == 1 ? 1 : 0, BytesValue(text, length));
}

void Variant::SetBinary(void* bytes, uint32_t length) {
    if (bytes == nullptr) {
        Set(TYPE_BINARY, 0, VariantValue());
        return;
    }
    Set(TYPE_BINARY, 1, BytesValue(bytes, length));
}

void Variant::SetBytes(const void* bytes, uint32_t length, int own) {
    if (bytes == nullptr) {
        Set(TYPE_BINARY, 0, VariantValue());
    } else if (own == 1) {
        CopyBytes(TYPE_BINARY, bytes, length);
    } else {
        Set(TYPE_BINARY, 0, BytesValue(bytes, length));
    }
}

void Variant::AdoptBytes(uint8_t type, char* data, uint32_t length) { Set(type, 1, BytesValue(data, length)); }

VariantList& Variant::SetList() {
    auto* list = new VariantList();
    Set(TYPE_LIST, 1, Scalar(&VariantValue::list, list));
    return *list;
}

VariantMap& Variant::SetMap() {
    auto* map = new VariantMap();
    Set(TYPE_MAP, 1, Scalar(&VariantValue::map, map));
    return *map;
}

Table& Variant::SetTable() {
    auto* table = new Table();
    Set(TYPE_TABLE, 1, Scalar(&VariantValue::table, table));
    return *table;
}

void Variant::SetBigInt(const BigInt& value) { Set(TYPE_BIGINT, 1, Scalar(&VariantValue::bigint, new BigInt(value))); }

void Variant::Assign(const Variant& other, bool deep) {
    if (this == &other) return;
    const VariantValue& value = other.m_value;
    if (!deep || !IsHeapType(other.m_type)) {
        Set(other.m_type, 0, value);
        return;
    }
    switch (other.m_type) {
    case TYPE_STRING:
    case TYPE_BINARY:
        if (value.bytes.data == nullptr) {
            Set(other.m_type, 0, VariantValue());
        } else {
            CopyBytes(other.m_type, value.bytes.data, value.bytes.length);
        }
        break;
    case TYPE_BIGINT: SetBigInt(*value.bigint); break;
    case TYPE_LIST: Set(TYPE_LIST, 1, Scalar(&VariantValue::list, new VariantList(*value.list))); break;
    case TYPE_MAP: Set(TYPE_MAP, 1, Scalar(&VariantValue::map, new VariantMap(*value.map))); break;
    case TYPE_TABLE: Set(TYPE_TABLE, 1, Scalar(&VariantValue::table, new Table(*value.table))); break;
    default: break;
    }
}

const char* Variant::GetTypeName(int code) {
    for (const TypeName& entry : kTypeNames) {
        if (entry.code == code) return entry.name;
    }
    return "unknown";
}

int Variant::TypeFromName(const char* name) {
    if (name == nullptr) return TYPE_NULL;
    for (const TypeName& entry : kTypeNames) {
        // Only the names of values that can be held; "end" is no type.
        if (entry.code == TYPE_END) continue;
        if (std::strcmp(entry.name, name) == 0) return entry.code;
    }
    return TYPE_NULL;
}

}  // namespace wisp
