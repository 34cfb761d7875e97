// ISolvaneMngMessage: the catalogue manager. It loads the catalogue files
// "message.<service>.xml" from the current folder, makes messages from their
// definitions, reads serialised messages and answers the two routing
// questions. Streams are OrbalFlow stream handles.
//
// One manager may be used by several threads at once: its map of
// catalogues is guarded; messages are not (see ISolvaneMessage).
#pragma once

#include <cstdint>

#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneMessage/ISolvaneMessage.h"
#include "SolvaneReturnCode.h"

class ISolvaneSerialize {
public:
    // Appends the message's serialised form (one SerializedMessage) to the
    // stream. The message must come from this library (else BADSTREAM).
    virtual SolvaneReturnCode Serialize(OrbalFlow::_THandle* stream, ISolvaneMessage* message) = 0;
    // The same as DeserializeMessage.
    virtual SolvaneReturnCode Deserialize(OrbalFlow::_THandle* stream, ISolvaneMessage** out) = 0;

protected:
    ~ISolvaneSerialize() = default;
};

class ISolvaneMngMessage : public ISolvaneSerialize {
public:
    // Sets the own service and loads its catalogue: OK, CATALOGUELOAD (32)
    // or RETURNTOALL (48). A catalogue loaded before under that name stays.
    virtual SolvaneReturnCode Initialize(const char* service) = 0;
    // Reads one serialised message from the front of the stream, loading
    // the catalogue of its service on first sight. On success the record is
    // consumed and *out is the message (the caller releases it). Otherwise
    // *out is null and the stream is unchanged: SERVICEMESSAGE (96) when the
    // service name is not a plain name (letters, digits, '_', at most 31) or
    // its catalogue cannot be loaded, UNKNOWNMESSAGE (768) for a message the
    // catalogue lacks, BADSTREAM for a record that ends early or whose
    // lengths or value sizes do not hold.
    virtual SolvaneReturnCode DeserializeMessage(OrbalFlow::_THandle* stream, ISolvaneMessage** out) = 0;
    // A new message without values; null service: the own service. OK,
    // SERVICEMESSAGE (96, the catalogue cannot be loaded; a later call tries
    // again) or UNKNOWNMESSAGE (768).
    virtual SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) = 0;
    // The require-return flag of the message's definition; OK or 768.
    virtual SolvaneReturnCode IsRequireReturn(uint8_t* out, ISolvaneMessage* message) = 0;
    // 1 when the definition's destination is exactly `name` ("all" matches
    // only "all"), else 0; OK or 768.
    virtual SolvaneReturnCode IsDestination(uint8_t* out, const char* name, ISolvaneMessage* message) = 0;
    // Destroys the manager with its catalogues.
    virtual void Release() = 0;

protected:
    ~ISolvaneMngMessage() = default;
};

// A new manager with no catalogue; end it with Release.
ISolvaneMngMessage* CreateMngMessage();
