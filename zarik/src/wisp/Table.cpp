#include "wisp/Table.h"

#include <cstring>

#include "wisp/HashBytes.h"

namespace wisp {

namespace {

constexpr size_t kFirstCapacity = 64;

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
    }
    return *a == *b;
}

template <class T>
void MakeRoom(std::vector<T>& items) {
    if (items.size() < items.capacity()) return;
    items.reserve(items.capacity() != 0 ? items.capacity() * 2 : kFirstCapacity);
}

}  // namespace

const Variant& Table::Row::GetCell(size_t index) const {
    return index < m_cells.GetCount() ? m_cells[index] : m_null;
}

const Variant& Table::Row::GetCell(const char* columnName) const {
    int column = m_pOwner != nullptr ? m_pOwner->FindColumn(columnName) : -1;
    return column >= 0 ? GetCell(static_cast<size_t>(column)) : m_null;
}

Table::Table() = default;

Table::Table(const Table& other) {
    for (const Column& column : other.m_columns) AddColumn(column.name.c_str(), column.type);
    for (const auto& row : other.m_rows) AddRow(false).m_cells = row->m_cells;
}

Table::~Table() {
    for (IndexNode*& head : m_index) {
        while (head != nullptr) {
            IndexNode* next = head->next;
            delete head;
            head = next;
        }
    }
}

int Table::BucketOf(const char* name) {
    std::string upper(name);
    for (char& c : upper) c = AsciiUpper(c);
    return static_cast<int>(HashBytes(upper.data(), upper.size(), kHashSeed) % kBucketCount);
}

void Table::AddColumn(const char* name, int type) {
    if (name == nullptr) name = "";
    MakeRoom(m_columns);
    m_columns.push_back(Column{name, type});
    int bucket = BucketOf(name);
    m_index[bucket] = new IndexNode{m_index[bucket], Variant(name), static_cast<int>(m_columns.size() - 1)};
}

Table::Row& Table::AddRow(bool fill) {
    MakeRoom(m_rows);
    m_rows.push_back(std::make_unique<Row>(this));
    Row& row = *m_rows.back();
    if (fill) {
        for (size_t i = 0; i < m_columns.size(); ++i) row.m_cells.Grow();
    }
    return row;
}

const Table::Row& Table::GetRow(size_t n) const { return n < m_rows.size() ? *m_rows[n] : m_emptyRow; }

const char* Table::GetColumnName(size_t n) const { return n < m_columns.size() ? m_columns[n].name.c_str() : ""; }

int Table::GetColumnType(size_t n) const { return n < m_columns.size() ? m_columns[n].type : Variant::TYPE_NULL; }

int Table::FindColumn(const char* name) const {
    if (name == nullptr) return -1;
    for (const IndexNode* node = m_index[BucketOf(name)]; node != nullptr; node = node->next) {
        if (EqualNoCase(node->name.GetString(), name)) return node->column;
    }
    return -1;
}

#if defined(VUQ_VARIANT_TAMVEX)
int Table::GetColumnIndex(const Variant& key) const {
    switch (key.GetType()) {
    case Variant::TYPE_STRING: return FindColumn(key.GetString());
    case Variant::TYPE_INT: return key.GetInt();
    case Variant::TYPE_LONG: {
        int64_t value = key.GetLong();
        if (value < INT32_MIN || value > INT32_MAX) return -1;
        return static_cast<int>(value);
    }
    default: return -1;
    }
}
#endif

}  // namespace wisp
