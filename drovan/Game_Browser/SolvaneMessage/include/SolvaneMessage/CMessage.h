// CMessage: the library's one implementation of ISolvaneMessage, and the
// serialised form that carries it between processes.
//
// SerializedMessage (no header, count, terminator or checksum; u32 and the
// id little-endian):
//   u32 n, n bytes   service name (the catalogue's service element)
//   u32 n, n bytes   sender service
//   i32              id
//   u8               reply flag (0 or 1)
//   u32 n, n bytes   message name
//   then per property of the definition, in definition order:
//   u32 n, n bytes   property name (ignored by the reader: values are
//                    matched by position in the reader's own catalogue)
//   u32 size         0 for a property without value
//   size bytes       the value (a string includes its terminating zero)
//
// The reader never trusts the record: every length must fit in the bytes
// left, a numeric value is either absent (size 0) or exactly its type's width,
// and the message must exist in the reader's catalogue. A record that breaks
// any of this gives no message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneMessage/ISolvaneMessage.h"
#include "SolvaneMessage/MessageDefinition.h"

struct PropertyValue {
    const PropertyDefinition* definition = nullptr;
    std::unique_ptr<uint8_t[]> value;  // null: no value
    uint32_t size = 0;
};

class CMessage final : public ISolvaneMessage {
public:
    // A fresh message (id -1, no definition) reading from `catalogue`.
    explicit CMessage(const ServiceCatalogue* catalogue);
    // A value-less message of `definition`.
    CMessage(const ServiceCatalogue* catalogue, const MessageDefinition* definition, int32_t id,
             std::string serviceName, std::string sender);
    virtual ~CMessage();
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;

    void Release() override;
    SolvaneReturnCode CopyTo(ISolvaneMessage* target) override;
    SolvaneReturnCode Clone(ISolvaneMessage** out) override;
    SolvaneReturnCode Reserved03(char16_t*, uint32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode GetSenderService(char* buffer, uint32_t size) override;
    SolvaneReturnCode Reserved05(char16_t*, uint32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode GetServiceName(char* buffer, uint32_t size) override;
    SolvaneReturnCode Reserved07(char16_t*, uint32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode GetMessageName(char* buffer, uint32_t size) override;
    SolvaneReturnCode IsReply(uint8_t* reply) override;
    SolvaneReturnCode SetReply() override;
    SolvaneReturnCode Reserved11(const char16_t*, int32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved12(const char16_t*, int32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved13(const char16_t*, uint32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved14(const char16_t*, float) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved15(const char16_t*, double) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved16(const char16_t*, const char16_t*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved17(const char16_t*, const void*, uint32_t) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode SetInt(const char* name, int32_t value) override;
    SolvaneReturnCode SetLong(const char* name, int32_t value) override;
    SolvaneReturnCode SetDword(const char* name, uint32_t value) override;
    SolvaneReturnCode SetFloat(const char* name, float value) override;
    SolvaneReturnCode SetDouble(const char* name, double value) override;
    SolvaneReturnCode SetString(const char* name, const char* text) override;
    SolvaneReturnCode SetBinary(const char* name, const void* bytes, uint32_t size) override;
    int32_t GetID() override { return id_; }
    SolvaneReturnCode Reserved26(const char16_t*, int32_t*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved27(const char16_t*, int32_t*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved28(const char16_t*, uint32_t*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved29(const char16_t*, float*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved30(const char16_t*, double*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved31(const char16_t*, const char16_t**) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode Reserved32(const char16_t*, const void**, uint32_t*) override { return SOLVANE_RETURN_NOTIMPL; }
    SolvaneReturnCode GetInt(const char* name, int32_t* value) override;
    SolvaneReturnCode GetLong(const char* name, int32_t* value) override;
    SolvaneReturnCode GetDword(const char* name, uint32_t* value) override;
    SolvaneReturnCode GetFloat(const char* name, float* value) override;
    SolvaneReturnCode GetDouble(const char* name, double* value) override;
    SolvaneReturnCode GetString(const char* name, const char** text) override;
    SolvaneReturnCode GetBinary(const char* name, const void** bytes, uint32_t* unused) override;

    // Size of a property's value in bytes (0 without value); NOTFOUND or OK.
    SolvaneReturnCode GetValueSize(const char* name, uint32_t* size) const;

    const MessageDefinition* Definition() const { return definition_; }
    const ServiceCatalogue* Catalogue() const { return catalogue_; }
    // Keeps the catalogue (and so the definitions this message points into)
    // alive as long as the message: a message may outlive the manager that
    // made it, as when a proxy ends itself while its caller still reads the
    // reply.
    void KeepCatalogue(std::shared_ptr<const ServiceCatalogue> owner) { owner_ = std::move(owner); }
    const std::string& ServiceName() const { return serviceName_; }
    const std::string& Sender() const { return sender_; }

private:
    friend SolvaneReturnCode WriteMessageStream(const CMessage* message, OrbalFlow::_THandle* stream);
    friend SolvaneReturnCode ReadMessageStream(OrbalFlow::_THandle* stream, CMessage* message);

    void BuildProperties();
    PropertyValue* Find(const char* name);
    const PropertyValue* Find(const char* name) const;
    SolvaneReturnCode Set(const char* name, PropertyType type, const void* bytes, uint32_t size);
    SolvaneReturnCode GetNumber(const char* name, void* out, uint32_t width);
    SolvaneReturnCode CopyValuesTo(CMessage& target) const;

    std::vector<PropertyValue> properties_;
    const MessageDefinition* definition_ = nullptr;
    const ServiceCatalogue* catalogue_ = nullptr;
    std::shared_ptr<const ServiceCatalogue> owner_;  // empty when the catalogue is the caller's
    int32_t id_ = -1;
    std::string serviceName_;
    std::string sender_;
    uint8_t reply_ = 0;
};

// The process's next message id: 17 first, counting up (ids 1 to 16 are
// never given to messages). Thread-safe.
int32_t NextMessageId();

// Appends the message's SerializedMessage; OK, or BADSTREAM for a null
// stream or one that cannot grow.
SolvaneReturnCode WriteMessageStream(const CMessage* message, OrbalFlow::_THandle* stream);

// Fills a fresh message whose catalogue is set from the record at the front
// of the stream and consumes the record: OK. Otherwise the stream is left as
// it was and the message holds no definition: UNKNOWNMESSAGE for a message
// its catalogue lacks, BADSTREAM for a broken or short record.
SolvaneReturnCode ReadMessageStream(OrbalFlow::_THandle* stream, CMessage* message);
