#include "SolvaneMessage/MessageDefinition.h"

PropertyType PropertyTypeFromName(std::string_view name) {
    static constexpr std::string_view kNames[] = {"int", "long", "dword", "float", "double", "string", "binary"};
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (name == kNames[i]) {
            return static_cast<PropertyType>(i);
        }
    }
    return PropertyType::Unknown;
}

uint32_t NumericWidth(PropertyType type) {
    switch (type) {
        case PropertyType::Int:
        case PropertyType::Long:
        case PropertyType::Dword:
        case PropertyType::Float:
            return 4;
        case PropertyType::Double:
            return 8;
        default:
            return 0;
    }
}

const MessageDefinition* ServiceCatalogue::Find(std::string_view name) const {
    for (const auto& message : messages) {
        if (message->name == name) {
            return message.get();
        }
    }
    return nullptr;
}
