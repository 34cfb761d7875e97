// IOrbalFlow: the abstract byte stream of the class interface. Lengths are
// signed 32-bit; every count is min(asked, available).
#pragma once

namespace OrbalFlow {

class IOrbalFlow {
public:
    virtual ~IOrbalFlow() = default;

    // CopyTo, then RemoveLeft of the count copied.
    virtual int Read(void* buffer, int length) = 0;
    // Appends every byte; returns length.
    virtual int Write(const void* bytes, int length) = 0;
    // Copies from the front without removing (0 for a length of 0).
    virtual int CopyTo(void* buffer, int length) const = 0;
    virtual int RemoveLeft(int length) = 0;
    virtual int RemoveRight(int length) = 0;
    virtual void Clear() = 0;
    virtual int GetLength() const = 0;
    // Writes a copy of up to `length` front bytes into `target`; this stream
    // keeps them. Returns the count, 0 when the copy or the write came short.
    virtual int SaveToStream(IOrbalFlow* target, int length) const = 0;
    // The mirror: up to `length` front bytes of `source` appended here.
    virtual int LoadFromStream(IOrbalFlow* source, int length) = 0;

protected:
    IOrbalFlow() = default;
    IOrbalFlow(const IOrbalFlow&) = default;
    IOrbalFlow& operator=(const IOrbalFlow&) = default;
};

}  // namespace OrbalFlow
