// The contact network's interfaces: the object the endpoint creates after its
// NetChecker job (IZarikContactNetwork) and the events it reports back.
#pragma once

#include <cstdint>

#include "VuqBase/VuqTimer.h"
#include "Zarik/ZarikSignaling.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "zarik/ZarikAcceptedSessionDispatcher.h"

// Error codes the contact network sets as the library's last error.
enum ZarikContactNetworkError : int {
    ZARIK_CN_ERR_ARGUMENT = 4,           // bad argument or missing address
    ZARIK_CN_ERR_STATE = 7,              // wrong state
    ZARIK_CN_ERR_MAIN_CONNECT_FAIL = 61, // main contact broker session could not connect
    ZARIK_CN_ERR_MAIN_CLOSED = 62,       // main contact broker session closed
    ZARIK_CN_ERR_KICKED = 63,            // kicked ("recv kick")
    ZARIK_CN_ERR_ADDRESS = 87,           // unusable contact address
};

class _IZarikContactNetworkEvents {
public:
    virtual int GetVersion() = 0;  // 1
    virtual void ZarikContactNetwork_OnInitComplete() = 0;
    virtual void ZarikContactNetwork_OnInitFail(int code, const char* message) = 0;
    virtual void ZarikContactNetwork_OnKicked() = 0;

protected:
    virtual ~_IZarikContactNetworkEvents() = default;
};

class IZarikContactNetwork {
public:
    virtual int GetVersion() = 0;  // 1
    // With the broker flag the result comes later (OnInitComplete or
    // OnInitFail); without it the contact address is the public listen
    // address and the network is ready when this returns true.
    virtual bool Init(const char* serviceId, const char* serviceCode, _IZarikAcceptedSessionDispatcher* dispatcher,
                      IOrbalConnector* connector, const char* localListenAddr, bool useBroker,
                      const char* publicListenAddr, IVuqTimer* timer) = 0;
    // Stops everything and waits for the sessions to go; back to ready.
    virtual void Uninit() = 0;
    // Uninit, then deletes the object.
    virtual void SelfDelete() = 0;
    virtual _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() = 0;
    virtual void SetEvents(_IZarikContactNetworkEvents* events) = 0;
    // The current Crestpeer's port and host; true.
    virtual bool GetCurrentCrestpeer(uint16_t* port, char* host, uint32_t size) = 0;
    virtual int GetLastErrorCode() = 0;
    virtual const char* GetErrorMsg() = 0;

protected:
    virtual ~IZarikContactNetwork() = default;
};
