#include "Address.h"

#include <cstring>

#include "Errors.h"

namespace OrbalWire::Impl {

namespace {
constexpr uint16_t kSystemIPv6 = 23;
// Longest dotted form kept; a longer run of digits and dots is no address.
constexpr size_t kDottedMax = 31;

bool IsDotted(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    }
    return true;
}
}  // namespace

Address::Address(uint32_t netAddress, uint16_t netPort, uint16_t systemFamily) {
    address_.family = systemFamily;
    address_.port = netPort;
    address_.address = netAddress;
}

bool Address::GetIPAddress(char* buffer, uint32_t size) const {
    return buffer != nullptr && size != 0 && plat::FormatIPv4(address_.address, buffer, size);
}

bool Address::GetPort(uint16_t* port) const {
    if (port == nullptr) return false;
    *port = plat::NetToHost16(address_.port);
    return true;
}

bool Address::GetFamily(AddressFamily* family) const {
    namespace Family = OrbalWire::Address::Family;
    if (family == nullptr) return false;
    switch (address_.family) {
    case plat::kAfInet: *family = Family::kIPv4; return true;
    case kSystemIPv6: *family = Family::kIPv6; return true;
    default: *family = Family::kUnknown; return false;
    }
}

bool Address::Assign(const plat::SockAddrIn* address) {
    if (address == nullptr) return false;
    address_ = *address;
    return true;
}

uint32_t ResolveAddressText(const char* text) {
    if (text == nullptr) return 0;
    uint32_t address = 0;
    if (!IsDotted(text)) return plat::ResolveIPv4(text, &address) ? address : 0;
    if (std::strlen(text) > kDottedMax) return 0xFFFFFFFF;
    if (text[0] == '\0' || std::strcmp(text, "0.0.0.0") == 0) return 0;
    return plat::ParseIPv4(text);
}

uint16_t SystemFamily(AddressFamily family) {
    switch (family) {
    case OrbalWire::Address::Family::kIPv4: return plat::kAfInet;
    case OrbalWire::Address::Family::kIPv6: return kSystemIPv6;
    default: return plat::kAfUnspec;
    }
}

}  // namespace OrbalWire::Impl

namespace OrbalWire::Address {

using Impl::Fail;

_THandle* CreateHandle(const char* text, unsigned short port, Family::Type family) {
    return Impl::CreateObject([&] {
        return (new Impl::Address(Impl::ResolveAddressText(text), plat::HostToNet16(port), Impl::SystemFamily(family)))
            ->Handle();
    });
}

_THandle* CreateHandle(unsigned long address, unsigned short port, Family::Type family) {
    return Impl::CreateObject([&] {
        return (new Impl::Address(static_cast<uint32_t>(address), port, Impl::SystemFamily(family)))->Handle();
    });
}

void DestroyHandle(_THandle* address) {
    delete Impl::Address::From(address);
    Impl::SetCode(ErrorCode::kSuccess);
}

void* GetAddress(_THandle* address) {
    if (address == nullptr) return Fail(ErrorCode::kNullHandle, nullptr);
    return Impl::Address::From(address)->GetAddress();
}

bool GetFamily(_THandle* address, Family::Type* family) {
    if (address == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Impl::Address::From(address)->GetFamily(family);
}

bool GetPort(_THandle* address, unsigned short* port) {
    if (address == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Impl::Address::From(address)->GetPort(port);
}

bool GetIPAddress(_THandle* address, char* buffer, uint32_t size) {
    if (address == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Impl::Address::From(address)->GetIPAddress(buffer, size);
}

}  // namespace OrbalWire::Address
