// OwPeer: one IPv4 socket address in system layout; pooled.
#pragma once

#include "OrbalWire/Ow.h"
#include "plat/socket.h"

class OwPeer : public IOwPeer {
public:
    void SetRaw(uint32_t address, uint16_t port, uint16_t family) override;
    uint16_t Set(const char* host, uint16_t port, uint16_t family) override;
    void Assign(const OwSocketAddress* source) override;
    OwSocketAddress* GetSockAddr() override { return &address_; }
    const OwSocketAddress* GetSockAddr() const override { return &address_; }

    plat::SockAddrIn& Sys();

private:
    OwSocketAddress address_;
};
