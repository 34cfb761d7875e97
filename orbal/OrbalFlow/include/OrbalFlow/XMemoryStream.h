// XMemoryStream: an IOrbalFlow over one old-generation XMemory block, the
// send queue of the old network classes. Copies share the block (one more
// reference each); a change made through one stream first gives it a block
// of its own, so the other holders keep their bytes. Not synchronised.
#pragma once

#include "OrbalCore/XMemory.h"
#include "OrbalFlow/IOrbalFlow.h"

class XMemoryStream : public OrbalFlow::IOrbalFlow {
public:
    XMemoryStream() = default;
    XMemoryStream(const XMemoryStream& other);
    XMemoryStream& operator=(const XMemoryStream& other);
    ~XMemoryStream() override = default;

    int Read(void* buffer, int length) override;
    // Appends; returns length, 0 when no memory was left (nothing appended).
    int Write(const void* bytes, int length) override;
    int CopyTo(void* buffer, int length) const override;
    // 0 when the stream needed a block of its own and none was left.
    int RemoveLeft(int length) override;
    int RemoveRight(int length) override;
    void Clear() override;
    int GetLength() const override;
    int SaveToStream(OrbalFlow::IOrbalFlow* target, int length) const override;
    int LoadFromStream(OrbalFlow::IOrbalFlow* source, int length) override;

    // The block, with one more reference (empty when the stream is).
    XMemory GetXMemory() const;
    // Hands the block out and leaves the stream empty.
    XMemory Detach();
    // Shares the caller's block; the previous one is released.
    void Attach(const XMemory& memory);

private:
    XMemory memory_;
};
