// wisp::Variant: the tagged value that the P2P protocols exchange: null, a
// scalar, a text, bytes, a big integer, a list, a map or a table.
//
// A heap value (string, binary, bigint, list, map, table) is either owned by
// the variant (freed when the variant is cleared) or only referred to. Values
// produced by the setters, by deep copies and by the Hessian reader are owned;
// the referring forms are named as such (SetStringRef, SetBytes with own = 0,
// the BasicString and map constructors). A variant is used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wisp {

class BasicString;
class BigInt;
class Table;
class VariantList;
class VariantMap;

// The value area of a variant; zeroed by construction.
struct VariantValue {
    struct Bytes {
        char* data;       // NUL after the bytes when owned
        uint32_t length;  // bytes, without the NUL
    };

    VariantValue() : bytes{nullptr, 0} {}
    void Zero() { bytes = Bytes{nullptr, 0}; }

    union {
        uint8_t b;  // bool: 1 = true
        int8_t c;
        int32_t i;
        int64_t l;  // long, and date: milliseconds since 1970-01-01 UTC
        double d;
        Bytes bytes;  // string, binary
        BigInt* bigint;
        VariantList* list;
        VariantMap* map;
        Table* table;
    };
};

class Variant {
public:
    // Type codes (they travel as type names inside tables).
    static constexpr uint8_t TYPE_NULL = 1;
    static constexpr uint8_t TYPE_BOOL = 2;
    static constexpr uint8_t TYPE_CHAR = 3;
    static constexpr uint8_t TYPE_INT = 4;
    static constexpr uint8_t TYPE_LONG = 5;
    static constexpr uint8_t TYPE_DOUBLE = 6;
    static constexpr uint8_t TYPE_DATE = 7;
    static constexpr uint8_t TYPE_STRING = 8;
    static constexpr uint8_t TYPE_BINARY = 9;
    static constexpr uint8_t TYPE_BIGINT = 10;
    // Names without storage: no variant holds them, no writer writes them.
    static constexpr uint8_t TYPE_XML = 50;
    static constexpr uint8_t TYPE_REMOTE = 51;
    static constexpr uint8_t TYPE_REF = 52;
    static constexpr uint8_t TYPE_LIST = 100;
    static constexpr uint8_t TYPE_MAP = 101;
    static constexpr uint8_t TYPE_TABLE = 102;
    static constexpr uint8_t TYPE_NUMBER = 150;
    // The end marker that the Hessian reader produces for 'z'.
    static constexpr uint8_t TYPE_END = 255;

    Variant() = default;  // null
    Variant(bool value);
    Variant(int32_t value);
    // A string; null text gives null. own = 1 copies the text (with a NUL),
    // own = 0 refers to the caller's text, which must outlive the variant.
    Variant(const char* text, int own = 1);
    // Refers to the string's text and length (not owned).
    explicit Variant(const BasicString& text);
    // Refers to the map (not copied, not owned).
    explicit Variant(VariantMap& map);
    // Deep copies.
    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { Clear(); }

    uint8_t GetType() const { return m_type; }
    bool IsNull() const { return m_type == TYPE_NULL; }
    bool IsEnd() const { return m_type == TYPE_END; }
    bool IsOwner() const { return m_owner != 0; }

    // Frees an owned value; the variant becomes null.
    void Clear();
    // Clears, then sets the type with a zero value. A heap type gives null:
    // heap values only come from setters.
    void Reset(int type);

    // Address of the value: inside the variant for codes 2 to 7, the held
    // pointer for heap types, else null.
    const void* GetData() const;
    void* GetData();
    // 1 for bool and char, 4 for int, 8 for long, double and date, the byte
    // length of a string or binary, 4 per word of a bigint, the element count
    // of a list, the entry count of a map, the row count of a table, else 0.
    uint32_t GetDataSize() const;

    // Typed reads; each answers 0 / null for a variant of another type.
    bool GetBool() const { return m_type == TYPE_BOOL && m_value.b == 1; }
    int8_t GetChar() const { return m_type == TYPE_CHAR ? m_value.c : 0; }
    int32_t GetInt() const { return m_type == TYPE_INT ? m_value.i : 0; }
    int64_t GetLong() const { return m_type == TYPE_LONG ? m_value.l : 0; }
    double GetDouble() const { return m_type == TYPE_DOUBLE ? m_value.d : 0.0; }
    int64_t GetDate() const { return m_type == TYPE_DATE ? m_value.l : 0; }
    // The bytes of a string or binary (null otherwise).
    const char* GetString() const;
    VariantList* GetList() const { return m_type == TYPE_LIST ? m_value.list : nullptr; }
    VariantMap* GetMap() const { return m_type == TYPE_MAP ? m_value.map : nullptr; }
    Table* GetTable() const { return m_type == TYPE_TABLE ? m_value.table : nullptr; }
    BigInt* GetBigInt() const { return m_type == TYPE_BIGINT ? m_value.bigint : nullptr; }

    // Setters: each clears the old value first.
    void SetBool(bool value);
    void SetChar(int8_t value);
    void SetInt(int32_t value);
    void SetLong(int64_t value);
    void SetDouble(double value);
    void SetDate(int64_t milliseconds);
    // Owned copy of a C string; null text gives null.
    void SetString(const char* text);
    // Refers to text and length. own = 1 hands the buffer over: it must come
    // from malloc, and the variant frees it.
    void SetStringRef(const char* text, uint32_t length, int own = 0);
    // Binary value that takes the caller's buffer over: it must come from
    // malloc, and the variant frees it (owning flag 1). Null bytes give a
    // null binary (length 0).
    void SetBinary(void* bytes, uint32_t length);
    // Binary value: null bytes give data null, length 0, not owned; own = 1
    // copies the bytes and adds a NUL; own = 0 refers to the caller's bytes.
    void SetBytes(const void* bytes, uint32_t length, int own);
    // Takes over a malloc'd buffer of length bytes plus a NUL as an owned
    // string or binary (type TYPE_STRING or TYPE_BINARY).
    void AdoptBytes(uint8_t type, char* data, uint32_t length);
    // New owned, empty containers; the returned reference lives as long as
    // the variant holds it.
    VariantList& SetList();
    VariantMap& SetMap();
    Table& SetTable();
    // Owned copy of the big integer.
    void SetBigInt(const BigInt& value);

    // Copies type and value, not owning. With deep, a heap value is copied
    // (texts and bytes with a NUL, lists, maps and tables element by element,
    // big integers) and the copy is owned.
    void Assign(const Variant& other, bool deep);

    // A date stays; a long counts as milliseconds; a string is parsed as a
    // date text. On success the variant becomes a date; on failure it is
    // unchanged and the result is false.
    bool ToDate();

    // Folds the type and value into the seed (lookup2 over the value's bytes).
    uint32_t Hash(uint32_t seed) const;
    // -1, 0 or 1. Maps compare equal or not (their order is not meaningful).
    int Compare(const Variant& other) const;
    bool operator==(const Variant& other) const { return Compare(other) == 0; }

    // "null", "bool", ..., "end"; "unknown" for any code without a name.
    static const char* GetTypeName(int code);
    // The code of an exact type name; any other text, "null" and null give 1.
    static int TypeFromName(const char* name);
    static bool IsHeapType(int code);

private:
    // Clears, then holds the value with that type and owning flag.
    void Set(uint8_t type, uint8_t owner, const VariantValue& value);
    void CopyBytes(uint8_t type, const void* bytes, uint32_t length);

    uint8_t m_type = TYPE_NULL;
    uint8_t m_owner = 0;
    VariantValue m_value;
};

// Parses a date text into milliseconds since 1970-01-01 UTC; false when the
// text is not a date.
bool ParseDateText(const char* text, size_t length, int64_t& milliseconds);

}  // namespace wisp
