// The object behind an address handle: one 16-byte IPv4 socket address.
#pragma once

#include <cstdint>

#include "Heap.h"
#include "OrbalWire/Address.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using AddressFamily = OrbalWire::Address::Family::Type;

class Address : public HeapObject {
public:
    Address() = default;
    Address(uint32_t netAddress, uint16_t netPort, uint16_t systemFamily);
    virtual ~Address() = default;

    bool GetIPAddress(char* buffer, uint32_t size) const;
    bool GetPort(uint16_t* port) const;
    bool GetFamily(AddressFamily* family) const;
    bool Assign(const plat::SockAddrIn* address);
    plat::SockAddrIn* GetAddress() { return &address_; }
    const plat::SockAddrIn* GetAddress() const { return &address_; }

    static Address* From(OrbalWire::Address::_THandle* h) { return reinterpret_cast<Address*>(h); }
    OrbalWire::Address::_THandle* Handle() { return reinterpret_cast<OrbalWire::Address::_THandle*>(this); }

private:
    plat::SockAddrIn address_;
};

// The address `text` names (network byte order); see Address::CreateHandle.
uint32_t ResolveAddressText(const char* text);
// System family value of a family type (0 for anything unknown).
uint16_t SystemFamily(AddressFamily family);

}  // namespace OrbalWire::Impl
