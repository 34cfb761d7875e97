#include "wisp/VariantList.h"

#include <utility>

namespace wisp {

namespace {
constexpr size_t kFirstCapacity = 64;
}

VariantList& VariantList::operator=(const VariantList& other) {
    if (this != &other) {
        Clear();
        Append(other.GetCount(), other.m_items.data());
    }
    return *this;
}

void VariantList::MakeRoom(size_t n) {
    size_t need = m_items.size() + n;
    if (need <= m_items.capacity()) return;
    size_t capacity = m_items.capacity() != 0 ? m_items.capacity() : kFirstCapacity;
    while (capacity < need) capacity *= 2;
    m_items.reserve(capacity);
}

Variant& VariantList::Grow() {
    MakeRoom(1);
    return m_items.emplace_back();
}

void VariantList::Append(size_t n, const Variant* variants) {
    if (n == 0) return;
    // Copied before the array grows: the variants may be this list's own.
    std::vector<Variant> copies(variants, variants + n);
    MakeRoom(n);
    for (Variant& copy : copies) m_items.push_back(std::move(copy));
}

void VariantList::Append(Variant&& value) {
    Variant taken(std::move(value));
    Grow() = std::move(taken);
}

void VariantList::RemoveAt(size_t index) {
    if (index >= m_items.size()) return;
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
}

void VariantList::Clear() {
    while (!m_items.empty()) m_items.pop_back();
}

}  // namespace wisp
