// wisp::VariantList: a growable array of variants (first 64 elements, then
// doubling). Copies are deep; elements are destroyed last first.
#pragma once

#include <cstddef>
#include <vector>

#include "wisp/Variant.h"

namespace wisp {

class VariantList {
public:
    VariantList() = default;
    VariantList(const VariantList& other) { Append(other.GetCount(), other.m_items.data()); }
    VariantList& operator=(const VariantList& other);
    ~VariantList() { Clear(); }

    size_t GetCount() const { return m_items.size(); }
    Variant& operator[](size_t index) { return m_items[index]; }
    const Variant& operator[](size_t index) const { return m_items[index]; }
    Variant* begin() { return m_items.data(); }
    Variant* end() { return m_items.data() + m_items.size(); }
    const Variant* begin() const { return m_items.data(); }
    const Variant* end() const { return m_items.data() + m_items.size(); }

    // Appends one null element and returns it; the reference stays valid
    // until the list next grows or shrinks.
    Variant& Grow();
    // Appends deep copies of n variants.
    void Append(size_t n, const Variant* variants);
    void Append(const Variant& value) { Append(1, &value); }
    void Append(Variant&& value);
    // Destroys the element and moves the rest down; an index out of range
    // does nothing.
    void RemoveAt(size_t index);
    // Destroys every element (last first) and keeps the array.
    void Clear();

private:
    void MakeRoom(size_t n);

    std::vector<Variant> m_items;
};

}  // namespace wisp
