// wisp::Table: the Hessian "table" value: named, typed columns and rows of
// cells. Column names are found without regard to ASCII case. Out-of-range
// look-ups answer an empty column (name "", type null) or an empty row, and a
// row answers a null cell for an out-of-range cell.
#pragma once

// This header differs between the two variants of the base layer: a file
// that includes it is compiled once per variant (zarik/CMakeLists.txt).
#if defined(VUQ_BASE_BOTH_VARIANTS)
#error "a source compiled once for both variants of the base layer includes a header that differs between them"
#endif

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "wisp/Variant.h"
#include "wisp/VariantList.h"

namespace wisp {

class Table {
public:
    static constexpr int kBucketCount = 101;
    static constexpr uint32_t kHashSeed = 1009;

    struct Column {
        std::string name;
        int type;
    };

    class Row {
    public:
        explicit Row(const Table* owner) : m_pOwner(owner) {}
        VariantList& GetCells() { return m_cells; }
        const VariantList& GetCells() const { return m_cells; }
        size_t GetCellCount() const { return m_cells.GetCount(); }
        // The cell, or a null variant when the index is out of range.
        const Variant& GetCell(size_t index) const;
        // The cell of the named column, or a null variant.
        const Variant& GetCell(const char* columnName) const;

    private:
        friend class Table;
        const Table* m_pOwner;
        VariantList m_cells;
        Variant m_null;
    };

    Table();
    // Copies the columns, then each row's cells deeply.
    Table(const Table& other);
    Table& operator=(const Table& other) = delete;
    ~Table();

    size_t GetColumnCount() const { return m_columns.size(); }
    size_t GetRowCount() const { return m_rows.size(); }

    // Appends a column (owned copy of the name) and indexes its name; a name
    // already present is indexed again, and look-ups then find the newest.
    void AddColumn(const char* name, int type);
    // Appends an empty row; with fill, one null cell per column.
    Row& AddRow(bool fill);
    // The row, or an empty row when n is out of range.
    const Row& GetRow(size_t n) const;
    Row* GetRowForUpdate(size_t n) { return n < m_rows.size() ? m_rows[n].get() : nullptr; }
    // The column's name ("" out of range) and type code (1 out of range).
    const char* GetColumnName(size_t n) const;
    int GetColumnType(size_t n) const;
    // The column number of the name (ASCII case ignored), or -1.
    int FindColumn(const char* name) const;
#if defined(VUQ_VARIANT_TAMVEX)
    // The column number a key names, for reading tracker reply tables: a
    // string is looked up as FindColumn does; an int, or a long that fits in
    // 32 bits, is the number itself (not range-checked); any other key -1.
    int GetColumnIndex(const Variant& key) const;
#endif

private:
    struct IndexNode {
        IndexNode* next;
        Variant name;
        int column;
    };
    static int BucketOf(const char* name);

    std::vector<Column> m_columns;
    IndexNode* m_index[kBucketCount] = {};
    std::vector<std::unique_ptr<Row>> m_rows;
    Row m_emptyRow{this};
};

}  // namespace wisp
