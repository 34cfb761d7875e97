#include "SolvaneMessage/CMessage.h"

#include "MessageInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Ids 1 to 16 are kept for the framework's own waits (the proxy's connect
// wait uses 1), so messages start at 17.
std::atomic<int32_t> g_lastMessageId{16};

SolvaneReturnCode CopyText(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return SOLVANE_RETURN_BUFFERTOOSMALL;
    }
    if (text.size() + 1 > size) {
        buffer[0] = '\0';
        return SOLVANE_RETURN_BUFFERTOOSMALL;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return SOLVANE_RETURN_OK;
}

void CopyValue(const PropertyValue& from, PropertyValue& to) {
    if (!from.value) {
        to.value.reset();
        to.size = 0;
        return;
    }
    to.value = MakePropertyValue(from.value.get(), from.size);
    to.size = from.size;
}

}  // namespace

std::unique_ptr<uint8_t[]> MakePropertyValue(const void* bytes, uint32_t size) {
    std::unique_ptr<uint8_t[]> value(new uint8_t[static_cast<size_t>(size) + 1]());
    if (size > 0 && bytes != nullptr) {
        std::memcpy(value.get(), bytes, size);
    }
    return value;
}

int32_t NextMessageId() { return g_lastMessageId.fetch_add(1) + 1; }

CMessage::CMessage(const ServiceCatalogue* catalogue) : catalogue_(catalogue) {}

CMessage::CMessage(const ServiceCatalogue* catalogue, const MessageDefinition* definition, int32_t id,
                   std::string serviceName, std::string sender)
    : definition_(definition),
      catalogue_(catalogue),
      id_(id),
      serviceName_(std::move(serviceName)),
      sender_(std::move(sender)) {
    BuildProperties();
}

CMessage::~CMessage() = default;

void CMessage::Release() { delete this; }

void CMessage::BuildProperties() {
    properties_.clear();
    if (definition_ == nullptr) {
        return;
    }
    properties_.resize(definition_->properties.size());
    for (size_t i = 0; i < properties_.size(); ++i) {
        properties_[i].definition = definition_->properties[i].get();
    }
}

PropertyValue* CMessage::Find(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (PropertyValue& property : properties_) {
        if (property.definition->name == name) {
            return &property;
        }
    }
    return nullptr;
}

const PropertyValue* CMessage::Find(const char* name) const { return const_cast<CMessage*>(this)->Find(name); }

SolvaneReturnCode CMessage::CopyValuesTo(CMessage& target) const {
    // Values pair up by position: the lists must have the same length and
    // the same declared type at every position.
    if (target.properties_.size() != properties_.size()) {
        return SOLVANE_RETURN_COPYMISMATCH;
    }
    for (size_t i = 0; i < properties_.size(); ++i) {
        if (properties_[i].definition->type != target.properties_[i].definition->type) {
            return SOLVANE_RETURN_COPYMISMATCH;
        }
        CopyValue(properties_[i], target.properties_[i]);
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::CopyTo(ISolvaneMessage* target) {
    CMessage* other = dynamic_cast<CMessage*>(target);
    if (other == nullptr || other->properties_.size() != properties_.size()) {
        return SOLVANE_RETURN_COPYMISMATCH;
    }
    if (other == this) {
        return SOLVANE_RETURN_OK;
    }
    other->id_ = id_;
    other->serviceName_ = serviceName_;
    other->sender_ = sender_;
    other->catalogue_ = catalogue_;
    other->owner_ = owner_;
    other->definition_ = definition_;
    SolvaneReturnCode status = CopyValuesTo(*other);
    if (status != SOLVANE_RETURN_OK) {
        return status;
    }
    other->reply_ = reply_;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::Clone(ISolvaneMessage** out) {
    if (out == nullptr) {
        return SOLVANE_RETURN_NOTIMPL;
    }
    *out = nullptr;
    std::unique_ptr<CMessage> copy(new CMessage(catalogue_, definition_, id_, serviceName_, sender_));
    copy->owner_ = owner_;
    SolvaneReturnCode status = CopyValuesTo(*copy);
    if (status != SOLVANE_RETURN_OK) {
        return status;
    }
    copy->reply_ = reply_;
    *out = copy.release();
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::GetSenderService(char* buffer, uint32_t size) { return CopyText(sender_, buffer, size); }

SolvaneReturnCode CMessage::GetServiceName(char* buffer, uint32_t size) {
    return CopyText(serviceName_, buffer, size);
}

SolvaneReturnCode CMessage::GetMessageName(char* buffer, uint32_t size) {
    return CopyText(definition_ != nullptr ? definition_->name : std::string(), buffer, size);
}

SolvaneReturnCode CMessage::IsReply(uint8_t* reply) {
    if (reply != nullptr) {
        *reply = reply_;
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::SetReply() {
    reply_ = 1;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::Set(const char* name, PropertyType type, const void* bytes, uint32_t size) {
    PropertyValue* property = Find(name);
    if (property == nullptr) {
        return SOLVANE_RETURN_NOTFOUND;
    }
    if (property->definition->type != type) {
        return SOLVANE_RETURN_TYPEMISMATCH;
    }
    property->value = MakePropertyValue(bytes, size);
    property->size = size;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::SetInt(const char* name, int32_t value) {
    return Set(name, PropertyType::Int, &value, sizeof value);
}
SolvaneReturnCode CMessage::SetLong(const char* name, int32_t value) {
    return Set(name, PropertyType::Long, &value, sizeof value);
}
SolvaneReturnCode CMessage::SetDword(const char* name, uint32_t value) {
    return Set(name, PropertyType::Dword, &value, sizeof value);
}
SolvaneReturnCode CMessage::SetFloat(const char* name, float value) {
    return Set(name, PropertyType::Float, &value, sizeof value);
}
SolvaneReturnCode CMessage::SetDouble(const char* name, double value) {
    return Set(name, PropertyType::Double, &value, sizeof value);
}
SolvaneReturnCode CMessage::SetString(const char* name, const char* text) {
    const char* value = text != nullptr ? text : "";
    return Set(name, PropertyType::String, value, static_cast<uint32_t>(std::strlen(value) + 1));
}
SolvaneReturnCode CMessage::SetBinary(const char* name, const void* bytes, uint32_t size) {
    return Set(name, PropertyType::Binary, bytes, bytes != nullptr ? size : 0);
}

SolvaneReturnCode CMessage::GetNumber(const char* name, void* out, uint32_t width) {
    const PropertyValue* property = Find(name);
    if (property == nullptr) {
        return SOLVANE_RETURN_NOTFOUND;
    }
    if (!property->value) {
        return SOLVANE_RETURN_NOVALUE;
    }
    if (out != nullptr) {
        // Getters do not check the type; a shorter value (a short string,
        // a small binary) gives its bytes and zeros, never bytes past its end.
        uint8_t bytes[8] = {};
        std::memcpy(bytes, property->value.get(), std::min(width, property->size));
        std::memcpy(out, bytes, width);
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::GetInt(const char* name, int32_t* value) { return GetNumber(name, value, 4); }
SolvaneReturnCode CMessage::GetLong(const char* name, int32_t* value) { return GetNumber(name, value, 4); }
SolvaneReturnCode CMessage::GetDword(const char* name, uint32_t* value) { return GetNumber(name, value, 4); }
SolvaneReturnCode CMessage::GetFloat(const char* name, float* value) { return GetNumber(name, value, 4); }
SolvaneReturnCode CMessage::GetDouble(const char* name, double* value) { return GetNumber(name, value, 8); }

SolvaneReturnCode CMessage::GetString(const char* name, const char** text) {
    const PropertyValue* property = Find(name);
    if (property == nullptr) {
        return SOLVANE_RETURN_NOTFOUND;
    }
    if (!property->value) {
        return SOLVANE_RETURN_NOVALUE;
    }
    if (text != nullptr) {
        *text = reinterpret_cast<const char*>(property->value.get());
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::GetBinary(const char* name, const void** bytes, uint32_t* /*unused*/) {
    const PropertyValue* property = Find(name);
    if (property == nullptr) {
        return SOLVANE_RETURN_NOTFOUND;
    }
    if (!property->value) {
        return SOLVANE_RETURN_NOVALUE;
    }
    if (bytes != nullptr) {
        *bytes = property->value.get();
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMessage::GetValueSize(const char* name, uint32_t* size) const {
    const PropertyValue* property = Find(name);
    if (property == nullptr) {
        return SOLVANE_RETURN_NOTFOUND;
    }
    if (size != nullptr) {
        *size = property->value ? property->size : 0;
    }
    return SOLVANE_RETURN_OK;
}
