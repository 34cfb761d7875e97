// XDequeStream: an IOrbalFlow over a double-ended queue of 16-byte blocks
// from the process heap. Writing never moves stored bytes. Not copyable
// (a copy would share, and free twice, one queue). Not synchronised.
#pragma once

#include "OrbalFlow/IOrbalFlow.h"

class XDequeStream : public OrbalFlow::IOrbalFlow {
public:
    XDequeStream();
    ~XDequeStream() override;
    XDequeStream(const XDequeStream&) = delete;
    XDequeStream& operator=(const XDequeStream&) = delete;

    int Read(void* buffer, int length) override;
    // Appends; returns the bytes appended, short of length only when no
    // memory was left.
    int Write(const void* bytes, int length) override;
    int CopyTo(void* buffer, int length) const override;
    int RemoveLeft(int length) override;
    int RemoveRight(int length) override;
    void Clear() override;
    int GetLength() const override;
    int SaveToStream(OrbalFlow::IOrbalFlow* target, int length) const override;
    int LoadFromStream(OrbalFlow::IOrbalFlow* source, int length) override;

private:
    struct Queue;
    Queue* queue_;
};
