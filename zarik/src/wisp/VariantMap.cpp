#include "wisp/VariantMap.h"

#include <utility>

namespace wisp {

bool VariantMap::Iterator::Next() {
    if (m_next != nullptr) {
        m_current = m_next;
        m_next = m_current->next;
        return true;
    }
    while (m_map->m_pBuckets != nullptr && ++m_bucket < kBucketCount) {
        Node* head = m_map->m_pBuckets[m_bucket];
        if (head != nullptr) {
            m_current = head;
            m_next = head->next;
            return true;
        }
    }
    m_bucket = kBucketCount;
    m_current = nullptr;
    return false;
}

VariantMap::VariantMap() = default;

VariantMap::VariantMap(const VariantMap& other) : VariantMap() { *this = other; }

VariantMap& VariantMap::operator=(const VariantMap& other) {
    if (this == &other) return *this;
    Clear();
    Iterator it(other);
    while (it.Next()) AddNode(it.GetKey(), it.GetValue());
    return *this;
}

VariantMap::~VariantMap() {
    Clear();
    delete[] m_pBuckets;
}

int VariantMap::BucketOf(const Variant& key) { return static_cast<int>(key.Hash(kHashSeed) % kBucketCount); }

VariantMap::Node* VariantMap::Link(Node* node) {
    if (m_pBuckets == nullptr) m_pBuckets = new Node*[kBucketCount]();
    int bucket = BucketOf(node->key);
    node->next = m_pBuckets[bucket];
    m_pBuckets[bucket] = node;
    ++m_nCount;
    return node;
}

bool VariantMap::Insert(const Variant& key, const Variant& value) {
    if (FindNode(BucketOf(key), key) != nullptr) return false;
    AddNode(key, value);
    return true;
}

bool VariantMap::Get(const Variant& key, Variant& value) const {
    Variant* found = Find(key);
    if (found == nullptr) return false;
    value = *found;
    return true;
}

Variant* VariantMap::Find(const Variant& key) const {
    Node* node = FindNode(BucketOf(key), key);
    return node != nullptr ? &node->value : nullptr;
}

VariantMap::Node* VariantMap::AddNode(const Variant& key, const Variant& value) {
    return Link(new Node{nullptr, key, value});
}

VariantMap::Node* VariantMap::AddNode(Variant&& key, Variant&& value) {
    return Link(new Node{nullptr, std::move(key), std::move(value)});
}

VariantMap::Node* VariantMap::FindNode(int bucket, const Variant& key) const {
    if (m_pBuckets == nullptr || bucket < 0 || bucket >= kBucketCount) return nullptr;
    for (Node* node = m_pBuckets[bucket]; node != nullptr; node = node->next) {
        if (node->key.Compare(key) == 0) return node;
    }
    return nullptr;
}

void VariantMap::Clear() {
    if (m_nCount == 0) return;
    for (int bucket = 0; bucket < kBucketCount; ++bucket) {
        Node* node = m_pBuckets[bucket];
        while (node != nullptr) {
            Node* next = node->next;
            delete node;
            node = next;
        }
        m_pBuckets[bucket] = nullptr;
    }
    m_nCount = 0;
}

}  // namespace wisp
