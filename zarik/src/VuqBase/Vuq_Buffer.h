// Growable byte buffer on the C heap. Not synchronised: its owner serialises use.
#pragma once

#include <cstdint>

class Vuq_Buffer {
public:
    Vuq_Buffer() = default;
    virtual ~Vuq_Buffer();
    Vuq_Buffer(const Vuq_Buffer&) = delete;
    Vuq_Buffer& operator=(const Vuq_Buffer&) = delete;

    // Null while nothing was reserved.
    unsigned char* GetBuffer() const { return m_pData; }
    uint32_t GetLength() const { return m_ulDataLen; }
    uint32_t GetCapacity() const { return m_ulCapacity; }

    // Frees the data; length and capacity become 0.
    void Free();
    // Ensures a capacity of at least n (rounded up to a multiple of 32);
    // returns the data pointer (null when n is 0 on an empty buffer).
    unsigned char* Reserve(uint32_t n);
    // Adds the bytes after the current length, growing as needed.
    void Append(const void* bytes, uint32_t count);
    // Copies within the capacity; false (nothing copied) past it. Length unchanged.
    bool WriteAt(uint32_t position, const void* bytes, uint32_t count);
    // False (nothing changed) when length exceeds the capacity.
    bool SetLength(uint32_t length);
    // Drops the first n bytes. A count above the length is a caller error:
    // it is reported and clamped, so the buffer ends up empty.
    void RemoveLeft(uint32_t n);

private:
    unsigned char* m_pData = nullptr;
    uint32_t m_ulDataLen = 0;
    uint32_t m_ulCapacity = 0;
};
