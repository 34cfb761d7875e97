#include "CMngMessage.h"

#include <cstring>

#include "MessageInternal.h"
#include "SolvaneMessage/CMessage.h"
#include "SolvaneMessage/MessageCatalogue.h"
#include "mesilo/ZxLogger.h"
#include "plat/thread.h"

namespace {

MESILO_ZXLOGGER(s_mngMessageLog, "solvanemessage");

// Service and message names are read back into buffers of this size.
constexpr uint32_t kNameSize = 32;

void TraceLine(const char* mark, const char* function) {
    MESILO_ZXLOG(s_mngMessageLog, mesilo::Logger::Level::Trace) << ThreadTag() << mark << function;
}

struct Traced {
    explicit Traced(const char* function) : function_(function) { TraceLine("[FuncStart\t]", function_); }
    ~Traced() { TraceLine("[FuncEnd\t]", function_); }
    const char* function_;
};

}  // namespace

std::string ThreadTag() { return "[" + std::to_string(plat::CurrentThreadId()) + "]"; }

ISolvaneMngMessage* CreateMngMessage() { return new (std::nothrow) CMngMessage(); }

CMngMessage::CMngMessage() { Traced trace("CMngMessage::CMngMessage"); }

CMngMessage::~CMngMessage() { Traced trace("CMngMessage::~CMngMessage"); }

void CMngMessage::Release() {
    TraceLine("[FuncStart\t]", "CMngMessage::Release");
    delete this;
    TraceLine("[FuncEnd\t]", "CMngMessage::Release");
}

std::shared_ptr<const ServiceCatalogue> CMngMessage::FindLoaded(const std::string& service) {
    std::lock_guard<std::mutex> lock(mapLock_);
    auto found = catalogues_.find(service);
    return found != catalogues_.end() ? found->second : nullptr;
}

std::shared_ptr<const ServiceCatalogue> CMngMessage::Catalogue(const std::string& service,
                                                                SolvaneReturnCode* status) {
    if (std::shared_ptr<const ServiceCatalogue> loaded = FindLoaded(service)) {
        *status = SOLVANE_RETURN_OK;
        return loaded;
    }
    auto catalogue = std::make_unique<ServiceCatalogue>();
    *status = LoadMessageCatalogue(service, *catalogue);
    if (*status != SOLVANE_RETURN_OK) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mapLock_);
    auto inserted = catalogues_.emplace(service, std::move(catalogue));
    return inserted.first->second;
}

SolvaneReturnCode CMngMessage::Initialize(const char* service) {
    Traced trace("CMngMessage::Initialize");
    ownService_ = service != nullptr ? service : "";
    // The own catalogue is read every time; one loaded before under the
    // name stays in use.
    auto catalogue = std::make_unique<ServiceCatalogue>();
    SolvaneReturnCode status = LoadMessageCatalogue(ownService_, *catalogue);
    if (status == SOLVANE_RETURN_OK) {
        std::lock_guard<std::mutex> lock(mapLock_);
        catalogues_.emplace(ownService_, std::move(catalogue));
    }
    return status;
}

SolvaneReturnCode CMngMessage::MakeMessage(const char* service, const char* name, ISolvaneMessage** out) {
    if (out == nullptr) {
        return SOLVANE_RETURN_UNKNOWNMESSAGE;
    }
    *out = nullptr;
    const std::string serviceName = service != nullptr ? service : ownService_;
    SolvaneReturnCode status = SOLVANE_RETURN_OK;
    const std::shared_ptr<const ServiceCatalogue> catalogue = Catalogue(serviceName, &status);
    if (catalogue == nullptr) {
        MESILO_ZXLOG(s_mngMessageLog, mesilo::Logger::Level::Error)
            << ThreadTag() << "CMngMessage::MakeMessage::ServiceMessage Initialize";
        return SOLVANE_RETURN_SERVICEMESSAGE;
    }
    const MessageDefinition* definition = catalogue->Find(name != nullptr ? name : "");
    if (definition == nullptr) {
        return SOLVANE_RETURN_UNKNOWNMESSAGE;
    }
    auto* message = new CMessage(catalogue.get(), definition, NextMessageId(), catalogue->serviceName, ownService_);
    message->KeepCatalogue(catalogue);
    *out = message;
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngMessage::Serialize(OrbalFlow::_THandle* stream, ISolvaneMessage* message) {
    return WriteMessageStream(dynamic_cast<CMessage*>(message), stream);
}

SolvaneReturnCode CMngMessage::Deserialize(OrbalFlow::_THandle* stream, ISolvaneMessage** out) {
    return DeserializeMessage(stream, out);
}

SolvaneReturnCode CMngMessage::DeserializeMessage(OrbalFlow::_THandle* stream, ISolvaneMessage** out) {
    if (out == nullptr) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    *out = nullptr;
    // The service name leads the record: look at it without consuming.
    uint8_t head[4 + kNameSize] = {};
    int got = OrbalFlow::Peek(stream, head, sizeof head);
    if (got < 4) {
        return SOLVANE_RETURN_BADSTREAM;
    }
    uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                      static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (length > static_cast<uint32_t>(got - 4)) {
        // Longer than any service name, or cut short.
        return length >= kNameSize ? SOLVANE_RETURN_SERVICEMESSAGE : SOLVANE_RETURN_BADSTREAM;
    }
    const std::string service(reinterpret_cast<const char*>(head + 4), length);
    // Any local process can send us a record; its service name picks a file,
    // so only plain names are looked up (and no box is shown for others).
    if (!IsValidServiceName(service)) {
        return SOLVANE_RETURN_SERVICEMESSAGE;
    }
    SolvaneReturnCode status = SOLVANE_RETURN_OK;
    const std::shared_ptr<const ServiceCatalogue> catalogue = Catalogue(service, &status);
    if (catalogue == nullptr) {
        return SOLVANE_RETURN_SERVICEMESSAGE;
    }
    std::unique_ptr<CMessage> message(new CMessage(catalogue.get()));
    message->KeepCatalogue(catalogue);
    status = ReadMessageStream(stream, message.get());
    if (status != SOLVANE_RETURN_OK) {
        return status;
    }
    *out = message.release();
    return SOLVANE_RETURN_OK;
}

const MessageDefinition* CMngMessage::DefinitionOf(ISolvaneMessage* message) {
    if (message == nullptr) {
        return nullptr;
    }
    char service[kNameSize];
    char name[kNameSize];
    if (message->GetServiceName(service, sizeof service) != SOLVANE_RETURN_OK ||
        message->GetMessageName(name, sizeof name) != SOLVANE_RETURN_OK) {
        return nullptr;
    }
    const std::shared_ptr<const ServiceCatalogue> catalogue = FindLoaded(service);
    return catalogue != nullptr ? catalogue->Find(name) : nullptr;
}

SolvaneReturnCode CMngMessage::IsRequireReturn(uint8_t* out, ISolvaneMessage* message) {
    const MessageDefinition* definition = DefinitionOf(message);
    if (definition == nullptr) {
        return SOLVANE_RETURN_UNKNOWNMESSAGE;
    }
    if (out != nullptr) {
        *out = definition->requireReturn;
    }
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngMessage::IsDestination(uint8_t* out, const char* name, ISolvaneMessage* message) {
    const MessageDefinition* definition = DefinitionOf(message);
    if (definition == nullptr) {
        return SOLVANE_RETURN_UNKNOWNMESSAGE;
    }
    uint8_t match = 0;
    for (const std::string& destination : definition->destinations) {
        if (name != nullptr && destination == name) {
            match = 1;
        }
    }
    if (out != nullptr) {
        *out = match;
    }
    return SOLVANE_RETURN_OK;
}
