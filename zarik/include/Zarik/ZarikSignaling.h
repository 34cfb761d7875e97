// The signaling network: how two endpoints exchange the short messages that
// set up a connection between them. The contact network implements it over
// the contact brokers; a host with its own messaging can give the library a
// plain text channel instead (IZarikSignalingNetworkSimple), which the
// library wraps.
//
// Self-contained: needs only the C++ standard library.
#pragma once

#include <cstdint>

class IZarikSignalingChannel;
class _IZarikSignalingNetwork;

// Events of one channel, implemented by the party that owns it.
class _IZarikSignalingChannelEvents {
public:
    virtual int GetVersion() = 0;
    virtual void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                                 uint32_t length) = 0;
    // The channel is freed by its network after this returns: do not use it.
    virtual void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel* channel, int reason, const char* text) = 0;

protected:
    virtual ~_IZarikSignalingChannelEvents() = default;
};

// A message channel to one peer.
class IZarikSignalingChannel {
public:
    virtual int GetVersion() = 0;  // 1
    virtual void SetEvents(_IZarikSignalingChannelEvents* events) = 0;
    // The length is taken modulo 65536.
    virtual bool Send(const void* data, uint32_t length) = 0;
    virtual void Close() = 0;
    virtual const char* GetPeerId() = 0;

protected:
    virtual ~IZarikSignalingChannel() = default;
};

// A listener for channels that peers open to this endpoint.
class _IZarikSignalingNetworkEvents {
public:
    virtual int GetVersion() = 0;
    // True takes the channel; the listener has set its events by then.
    virtual bool OnNewChannel(_IZarikSignalingNetwork* network, IZarikSignalingChannel* channel, const uint8_t* data,
                              uint32_t length) = 0;

protected:
    virtual ~_IZarikSignalingNetworkEvents() = default;
};

class _IZarikSignalingNetwork {
public:
    virtual int GetVersion() = 0;  // 1
    virtual bool RegisterListener(_IZarikSignalingNetworkEvents* listener) = 0;
    virtual bool UnregisterListener(_IZarikSignalingNetworkEvents* listener) = 0;
    // A channel to the peer with that contact address (or peer id); null on failure.
    virtual IZarikSignalingChannel* CreateChannel(const char* peer) = 0;
    virtual const char* GetMyServiceId() = 0;
    virtual const char* GetMyContactAddress() = 0;
    virtual int GetLastErrorCode() = 0;
    virtual const char* GetErrorMsg() = 0;

protected:
    virtual ~_IZarikSignalingNetwork() = default;
};

class IZarikSignalingNetworkSimple;

// Implemented by the library for a host's plain text channel.
class _IZarikSignalingNetworkSimpleEvents {
public:
    virtual int GetVersion() = 0;  // the library answers 2
    virtual void OnRecvMessage(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data,
                               uint32_t length) = 0;

protected:
    virtual ~_IZarikSignalingNetworkSimpleEvents() = default;
};

class _IZarikSignalingNetworkSimpleEvents2 : public _IZarikSignalingNetworkSimpleEvents {
public:
    // A message the host could not deliver.
    virtual void OnRouteFail(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data,
                             uint32_t length) = 0;
};

// Implemented by a host that carries the library's messages itself.
class IZarikSignalingNetworkSimple {
public:
    virtual int GetVersion() = 0;
    // Null detaches.
    virtual void SetEvents(_IZarikSignalingNetworkSimpleEvents* events) = 0;
    virtual bool Send(const char* peerId, const uint8_t* data, uint32_t length) = 0;

protected:
    virtual ~IZarikSignalingNetworkSimple() = default;
};
