// CMngMessage: the catalogue manager behind ISolvaneMngMessage.
//
// Lock: one mutex guards the catalogue map (lookups and insertions). Files
// are loaded outside it, so a box about a broken file never holds up other
// threads; when two threads load the same catalogue, the first one kept wins.
// Catalogues are never removed before Release, so the definitions messages
// borrow stay put.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneMessage/MessageDefinition.h"

class CMngMessage final : public ISolvaneMngMessage {
public:
    CMngMessage();
    virtual ~CMngMessage();

    SolvaneReturnCode Serialize(OrbalFlow::_THandle* stream, ISolvaneMessage* message) override;
    SolvaneReturnCode Deserialize(OrbalFlow::_THandle* stream, ISolvaneMessage** out) override;
    SolvaneReturnCode Initialize(const char* service) override;
    SolvaneReturnCode DeserializeMessage(OrbalFlow::_THandle* stream, ISolvaneMessage** out) override;
    SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) override;
    SolvaneReturnCode IsRequireReturn(uint8_t* out, ISolvaneMessage* message) override;
    SolvaneReturnCode IsDestination(uint8_t* out, const char* name, ISolvaneMessage* message) override;
    void Release() override;

private:
    // The catalogue loaded under `service`, loading it on first use; null
    // with the loader's status when it cannot be loaded (nothing is kept).
    std::shared_ptr<const ServiceCatalogue> Catalogue(const std::string& service, SolvaneReturnCode* status);
    std::shared_ptr<const ServiceCatalogue> FindLoaded(const std::string& service);
    const MessageDefinition* DefinitionOf(ISolvaneMessage* message);

    std::mutex mapLock_;
    // Shared with the messages made from them, which may outlive the manager.
    std::map<std::string, std::shared_ptr<const ServiceCatalogue>> catalogues_;  // under mapLock_
    std::string ownService_;  // set once by Initialize, before the manager is shared
};
