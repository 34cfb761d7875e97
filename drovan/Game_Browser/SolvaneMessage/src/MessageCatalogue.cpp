#include "SolvaneMessage/MessageCatalogue.h"

#include <memory>
#include <string>

#include "drovan/xml/CKLXMLWrapper.h"

namespace {

// Attribute values and the version are read into buffers of this size.
constexpr size_t kValueSize = 512;

bool Attribute(const CKLXMLWrapper& xml, const char* name, std::string* value) {
    char buffer[kValueSize];
    if (!xml.GetAttribute(name, buffer, sizeof buffer)) {
        return false;
    }
    *value = buffer;
    return true;
}

// One "messageinfo" element, current in `xml`; on success `out` holds it.
SolvaneReturnCode ReadMessageInfo(CKLXMLWrapper& xml, std::unique_ptr<MessageDefinition>& out) {
    auto definition = std::make_unique<MessageDefinition>();
    if (!Attribute(xml, "name", &definition->name)) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    std::string text;
    if (Attribute(xml, "requirereturn", &text) && text == "true") {
        definition->requireReturn = 1;
    }
    std::string destination = "all";
    if (Attribute(xml, "destination", &text)) {
        // A reply cannot be awaited from every service at once.
        if (text == "all" && definition->requireReturn == 1) {
            return SOLVANE_RETURN_RETURNTOALL;
        }
        destination = text;
    }
    definition->destinations.push_back(destination);

    int count = xml.CountChildren("property");
    for (int i = 0; i < count; ++i) {
        if (!xml.EnterChild("property", i)) {
            return SOLVANE_RETURN_CATALOGUELOAD;
        }
        auto property = std::make_unique<PropertyDefinition>();
        std::string type, transfer;
        bool complete = Attribute(xml, "name", &property->name) && Attribute(xml, "type", &type);
        if (Attribute(xml, "transfer", &transfer) && transfer == "return") {
            property->transfer = 0;
        }
        xml.LeaveChild();
        if (!complete) {
            return SOLVANE_RETURN_CATALOGUELOAD;
        }
        property->type = PropertyTypeFromName(type);
        definition->properties.push_back(std::move(property));
    }
    out = std::move(definition);
    return SOLVANE_RETURN_OK;
}

}  // namespace

bool IsValidServiceName(std::string_view service) {
    // Service names are read into 32-byte buffers throughout the framework.
    if (service.empty() || service.size() > 31) {
        return false;
    }
    for (char c : service) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

SolvaneReturnCode ReadMessageCatalogue(CKLXMLWrapper& xml, ServiceCatalogue& catalogue) {
    char version[kValueSize];
    if (!xml.EnterChild("version", 0)) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    bool hasVersion = xml.GetElementText(version, sizeof version) && version[0] != '\0';
    xml.LeaveChild();
    if (!hasVersion) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    catalogue.version = version;

    std::string service;
    if (!xml.EnterChild("message", 0) || !xml.EnterChild("service", 0) || !Attribute(xml, "name", &service)) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    catalogue.serviceName = service;
    xml.EnterChild("messagelist", 0);  // entries may also sit right under "service"

    int count = xml.CountChildren("messageinfo");
    for (int i = 0; i < count; ++i) {
        if (!xml.EnterChild("messageinfo", i)) {
            return SOLVANE_RETURN_CATALOGUELOAD;
        }
        std::unique_ptr<MessageDefinition> definition;
        SolvaneReturnCode status = ReadMessageInfo(xml, definition);
        if (status != SOLVANE_RETURN_OK) {
            return status;
        }
        xml.LeaveChild();
        catalogue.messages.push_back(std::move(definition));
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode LoadMessageCatalogue(std::string_view service, ServiceCatalogue& catalogue) {
    // The name becomes part of a file name: only plain names get that far.
    if (!IsValidServiceName(service)) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    const std::string file = "message." + std::string(service) + ".xml";
    CKLXMLWrapper xml;
    if (!xml.LoadFile(file.c_str())) {
        return SOLVANE_RETURN_CATALOGUELOAD;
    }
    return ReadMessageCatalogue(xml, catalogue);
}
