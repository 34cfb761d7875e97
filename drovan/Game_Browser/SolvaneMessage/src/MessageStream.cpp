#include <cstring>
#include <string>
#include <vector>

#include "MessageInternal.h"
#include "SolvaneMessage/CMessage.h"

namespace {

void PutU32(std::string& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

void PutText(std::string& out, const std::string& text) {
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

// Reads a record from a copy of the stream's bytes; never past `end_`.
class RecordReader {
public:
    RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool U32(uint32_t* value) {
        if (size_ - pos_ < 4) {
            return false;
        }
        const uint8_t* p = data_ + pos_;
        *value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        pos_ += 4;
        return true;
    }
    bool Byte(uint8_t* value) {
        if (size_ - pos_ < 1) {
            return false;
        }
        *value = data_[pos_++];
        return true;
    }
    // `length` bytes, bounded by what is left.
    bool Bytes(uint32_t length, const uint8_t** at) {
        if (size_ - pos_ < length) {
            return false;
        }
        *at = data_ + pos_;
        pos_ += length;
        return true;
    }
    bool Text(std::string* text) {
        uint32_t length = 0;
        const uint8_t* at = nullptr;
        if (!U32(&length) || !Bytes(length, &at)) {
            return false;
        }
        text->assign(reinterpret_cast<const char*>(at), length);
        return true;
    }
    size_t Consumed() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A value size the property's declared type can hold: numbers are absent
// (0) or exactly their width, strings and binaries take any size.
bool SizeFitsType(PropertyType type, uint32_t size) {
    uint32_t width = NumericWidth(type);
    return width == 0 || size == 0 || size == width;
}

}  // namespace

SolvaneReturnCode WriteMessageStream(const CMessage* message, OrbalFlow::_THandle* stream) {
    if (message == nullptr || stream == nullptr || message->definition_ == nullptr) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    std::string record;
    PutText(record, message->serviceName_);
    PutText(record, message->sender_);
    PutU32(record, static_cast<uint32_t>(message->id_));
    record.push_back(static_cast<char>(message->reply_));
    PutText(record, message->definition_->name);
    for (const PropertyValue& property : message->properties_) {
        PutText(record, property.definition->name);
        if (property.value) {
            PutU32(record, property.size);
            record.append(reinterpret_cast<const char*>(property.value.get()), property.size);
        } else {
            PutU32(record, 0);
        }
    }
    if (record.size() > static_cast<size_t>(INT32_MAX) ||
        OrbalFlow::Write(stream, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode ReadMessageStream(OrbalFlow::_THandle* stream, CMessage* message) {
    if (stream == nullptr || message == nullptr || message->catalogue_ == nullptr) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    int length = OrbalFlow::GetLength(stream);
    if (length <= 0) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (OrbalFlow::Peek(stream, bytes.data(), length) != length) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    RecordReader in(bytes.data(), bytes.size());

    std::string service, sender, name;
    uint32_t id = 0;
    uint8_t reply = 0;
    if (!in.Text(&service) || !in.Text(&sender) || !in.U32(&id) || !in.Byte(&reply) || !in.Text(&name)) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    const MessageDefinition* definition = message->catalogue_->Find(name);
    if (definition == nullptr) {
        return SOLVANE_RETURN_UNKNOWNMESSAGE;
    }

    // Values are matched to the reader's own definitions by position; the
    // names in the record are skipped.
    std::vector<PropertyValue> values(definition->properties.size());
    for (size_t i = 0; i < values.size(); ++i) {
        PropertyValue& value = values[i];
        value.definition = definition->properties[i].get();
        std::string ignoredName;
        uint32_t size = 0;
        const uint8_t* at = nullptr;
        if (!in.Text(&ignoredName) || !in.U32(&size) || !SizeFitsType(value.definition->type, size) ||
            !in.Bytes(size, &at)) {
            return SOLVANE_RETURN_BADSTREAM;
        }
        switch (value.definition->type) {
            case PropertyType::Unknown:
                break;  // no value can be held: its bytes are passed over
            case PropertyType::String:
                value.value = MakePropertyValue(at, size);
                value.size = size;
                break;
            default:
                // A number or binary of size 0 is a property without value.
                if (size > 0) {
                    value.value = MakePropertyValue(at, size);
                    value.size = size;
                }
                break;
        }
    }
    if (OrbalFlow::RemoveLeft(stream, static_cast<int>(in.Consumed())) != static_cast<int>(in.Consumed())) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    message->serviceName_ = std::move(service);
    message->sender_ = std::move(sender);
    message->id_ = static_cast<int32_t>(id);
    message->reply_ = reply != 0 ? 1 : 0;
    message->definition_ = definition;
    message->properties_ = std::move(values);
    return SOLVANE_RETURN_OK;
}
