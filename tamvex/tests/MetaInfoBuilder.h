// Builds metainfo files for the tests: a top-level map and its "info" map
// as ordered key lists that a test can change key by key, written as one
// Hessian message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

namespace metatest {

using wisp::Variant;

// A string value (an owned copy of the text).
inline Variant Str(const std::string& text) { return Variant(text.c_str(), 1); }
inline Variant Bin(const std::string& bytes) {
    Variant v;
    v.SetBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), 1);  // an owned copy
    return v;
}
inline Variant Int(int32_t value) { return Variant(value); }
inline Variant Long(int64_t value) {
    Variant v;
    v.SetLong(value);
    return v;
}
inline Variant Bool(bool value) { return Variant(value); }
inline Variant Null() { return Variant(); }
inline Variant List(std::initializer_list<Variant> items) {
    Variant v;
    wisp::VariantList& list = v.SetList();
    for (const Variant& item : items) list.Append(item);
    return v;
}

// An ordered map under construction.
class Fields {
public:
    Fields() = default;
    Fields(std::initializer_list<std::pair<std::string, Variant>> items) : m_items(items) {}
    // Replaces the key's value, or appends the key.
    Fields& Set(const std::string& key, const Variant& value) {
        for (auto& item : m_items) {
            if (item.first == key) {
                item.second = value;
                return *this;
            }
        }
        m_items.emplace_back(key, value);
        return *this;
    }
    Fields& Remove(const std::string& key) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (it->first == key) {
                m_items.erase(it);
                break;
            }
        }
        return *this;
    }
    Variant ToVariant() const {
        Variant v;
        wisp::VariantMap& map = v.SetMap();
        for (const auto& item : m_items) map.Insert(Str(item.first), item.second);
        return v;
    }

private:
    std::vector<std::pair<std::string, Variant>> m_items;
};

// The message holding the values; kind 0 'm', 1 'c', 2 'r'.
inline std::string Encode(std::initializer_list<Variant> values, int kind = wisp::HessianMessage::KIND_CALL) {
    wisp::HessianMessage message;
    message.SetKind(kind);
    if (kind == wisp::HessianMessage::KIND_CALL) message.SetMethod("metainfo");
    wisp::VariantList list;
    for (const Variant& value : values) list.Append(value);
    wisp::MemoryWriter writer;
    message.Write(writer, list);
    return std::string(writer.GetData(), writer.GetLength());
}

// A metainfo file: the top map with the info map under "info".
struct MetaInfo {
    Fields top;
    Fields info;
    std::string Bytes(int kind = wisp::HessianMessage::KIND_CALL) const {
        Fields whole = top;
        whole.Set("info", info.ToVariant());
        return Encode({whole.ToVariant()}, kind);
    }
};

// n distinct 20-byte piece digests: piece i is 20 bytes of value i + 1.
inline std::string Digests(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(20, static_cast<char>(i + 1));
    return out;
}

// n edge-byte pairs: piece i is {2i, 2i + 1}.
inline std::string Edges(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(2 * i));
        out.push_back(static_cast<char>(2 * i + 1));
    }
    return out;
}

}  // namespace metatest
