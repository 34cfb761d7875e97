// wisp::VariantMap: a hash map from variant keys to variant values with 101
// fixed buckets (it never rehashes). A key's bucket is its Hash(1009) modulo
// 101; keys are equal when Compare gives 0. New nodes go to the front of
// their chain, and iteration visits bucket 0 to 100, each chain from its
// front: this order is the order in which a map is written on the wire.
//
// A map may hold equal keys twice (AddNode, and maps read from the wire);
// Insert refuses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wisp/Variant.h"

namespace wisp {

class VariantMap {
public:
    static constexpr int kBucketCount = 101;
    static constexpr uint32_t kHashSeed = 1009;

    struct Node {
        Node* next;
        Variant key;
        Variant value;
    };

    // Steps through the entries in map order. The current node may be
    // changed, but no node may be added or removed while iterating.
    class Iterator {
    public:
        explicit Iterator(const VariantMap& map) : m_map(&map) {}
        // Steps to the next node; false at the end.
        bool Next();
        const Variant& GetKey() const { return m_current->key; }
        Variant& GetValue() const { return m_current->value; }

    private:
        const VariantMap* m_map;
        int m_bucket = -1;
        Node* m_current = nullptr;
        Node* m_next = nullptr;
    };

    VariantMap();
    // Copies add every entry of the source in iteration order with AddNode
    // (deep copies of keys and values).
    VariantMap(const VariantMap& other);
    VariantMap& operator=(const VariantMap& other);
    ~VariantMap();

    size_t GetCount() const { return m_nCount; }

    // Adds copies of key and value unless an equal key is present (false then,
    // and nothing changes).
    bool Insert(const Variant& key, const Variant& value);
    // Copies the value of the first node with an equal key; false when none.
    bool Get(const Variant& key, Variant& value) const;
    // The value of the first node with an equal key, or null.
    Variant* Find(const Variant& key) const;
    // Adds a node at the front of the key's bucket without looking for an
    // equal key and returns it.
    Node* AddNode(const Variant& key, const Variant& value);
    Node* AddNode(Variant&& key, Variant&& value);
    // The first node of the bucket whose key is equal, or null.
    Node* FindNode(int bucket, const Variant& key) const;
    static int BucketOf(const Variant& key);
    // Frees every node.
    void Clear();

private:
    Node* Link(Node* node);

    // Allocated with the first node: empty maps, common in messages, cost
    // no bucket array.
    Node** m_pBuckets = nullptr;
    size_t m_nCount = 0;
};

}  // namespace wisp
