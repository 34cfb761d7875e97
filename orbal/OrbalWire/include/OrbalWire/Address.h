// OrbalWire::Address: one IPv4 socket address (family, port, address), the
// far end of a connect, a datagram's target or sender, an end of a link.
#pragma once

#include <cstdint>

namespace OrbalWire::Address {

struct _THandle;  // opaque

namespace Family {
enum Type : uint32_t {
    kUnknown = 0,  // system family 0
    kIPv4 = 1,     // system family 2
    kIPv6 = 2,     // system family 23 (the address bytes are IPv4 all the same)
};
}  // namespace Family

// Resolves `text` in the calling thread (blocking while a name is looked up):
// null, "" and "0.0.0.0" give 0.0.0.0; digits and dots are read as a dotted
// address (unreadable: 255.255.255.255); anything else is a host name whose
// first IPv4 address is taken, 0.0.0.0 when it cannot be resolved (that is no
// failure). `port` is in host byte order. Null only when the object cannot be
// made (0x03000003 out of memory, 0x03000001 otherwise); success stores 0.
_THandle* CreateHandle(const char* text, unsigned short port, Family::Type family);
// Address and port both in network byte order, stored as given.
_THandle* CreateHandle(unsigned long address, unsigned short port, Family::Type family);
// Stores 0, also for null.
void DestroyHandle(_THandle* address);

// The 16-byte IPv4 socket address inside the object (valid while it lives);
// null with 0x03000005 for a null handle.
void* GetAddress(_THandle* address);

// Getters: 0x03000005 for a null handle, nothing stored otherwise.
// System family 2 gives kIPv4, 23 kIPv6; anything else kUnknown and false.
bool GetFamily(_THandle* address, Family::Type* family);
bool GetPort(_THandle* address, unsigned short* port);  // host byte order
// Dotted decimal text with its zero; false for a null buffer, size 0 or a
// text that does not fit (16 always suffice).
bool GetIPAddress(_THandle* address, char* buffer, uint32_t size);

}  // namespace OrbalWire::Address
