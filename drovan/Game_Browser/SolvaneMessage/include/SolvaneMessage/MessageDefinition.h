// The definitions a catalogue file gives: services, their messages and the
// messages' typed properties. Owned by the catalogue manager; messages
// borrow them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Fixed by the type name in the catalogue (compared exactly).
enum class PropertyType : uint8_t {
    Int = 0,     // "int": signed 32-bit
    Long = 1,    // "long": signed 32-bit
    Dword = 2,   // "dword": unsigned 32-bit
    Float = 3,   // "float": IEEE-754 single
    Double = 4,  // "double": IEEE-754 double
    String = 5,  // "string": the text and its terminating zero
    Binary = 6,  // "binary": the caller's bytes
    Unknown = 7, // any other name: no value can be set
};

PropertyType PropertyTypeFromName(std::string_view name);
// Width of a numeric type's value (4, or 8 for Double); 0 for the others.
uint32_t NumericWidth(PropertyType type);

struct PropertyDefinition {
    std::string name;
    PropertyType type = PropertyType::Unknown;
    uint8_t transfer = 1;  // 1 "send" (the default), 0 "return"; kept, not consulted
};

struct MessageDefinition {
    std::string name;
    std::vector<std::unique_ptr<PropertyDefinition>> properties;  // catalogue order
    std::vector<std::string> destinations;  // one entry: "all" or a service name
    uint8_t requireReturn = 0;
};

struct ServiceCatalogue {
    std::vector<std::unique_ptr<MessageDefinition>> messages;  // file order
    std::string serviceName;  // the file's service element
    std::string version;      // kept for the updater, not interpreted

    // The first definition of that name, or null.
    const MessageDefinition* Find(std::string_view name) const;
};
