// Pools of small fixed-size records: chunks of 64 blocks, a chain of chunks
// with a free block, a chain of full ones, and one spare empty chunk kept.
//
// Lock order: the pool lock, then a chunk's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VuqBase/Vuq_IndexStack.h"
#include "VuqBase/Vuq_Lock.h"

class Vuq_FixedSizeMemoryPool {
public:
    static constexpr uint32_t BLOCK_COUNT = 64;

    explicit Vuq_FixedSizeMemoryPool(size_t blockSize);
    ~Vuq_FixedSizeMemoryPool();
    Vuq_FixedSizeMemoryPool(const Vuq_FixedSizeMemoryPool&) = delete;
    Vuq_FixedSizeMemoryPool& operator=(const Vuq_FixedSizeMemoryPool&) = delete;

    // Null when every block is in use. Blocks go out from the last one down.
    void* AllocBlock();
    // False when the block is not one of this chunk's.
    bool FreeBlock(void* block);
    uint32_t GetFreeBlockCount();

    Vuq_FixedSizeMemoryPool* m_pNext = nullptr;

private:
    size_t m_nBlockSize;
    unsigned char* m_pBlocks;
    Vuq_IndexStack m_stackFreeBlockIndex;
    Vuq_CriticalSection m_lock;
};

class Vuq_BlockMemoryPool {
public:
    explicit Vuq_BlockMemoryPool(size_t blockSize);
    ~Vuq_BlockMemoryPool();
    Vuq_BlockMemoryPool(const Vuq_BlockMemoryPool&) = delete;
    Vuq_BlockMemoryPool& operator=(const Vuq_BlockMemoryPool&) = delete;

    // Never null: a new chunk is made when needed.
    void* Alloc();
    // False for null or a block of no chunk of this pool.
    bool Free(void* block);

    size_t GetBlockSize() const { return m_nBlockSize; }
    // For tests and statistics: chunks in use (both chains) and the spare.
    size_t GetChunkCount();
    bool HasSpareChunk();

private:
    static Vuq_FixedSizeMemoryPool* Unlink(Vuq_FixedSizeMemoryPool*& head, Vuq_FixedSizeMemoryPool* chunk);

    size_t m_nBlockSize;
    Vuq_CriticalSection m_lock;
    Vuq_FixedSizeMemoryPool* m_pSegmentListTop = nullptr;
    Vuq_FixedSizeMemoryPool* m_pFullSegmentListTop = nullptr;
    Vuq_FixedSizeMemoryPool* m_pSpare = nullptr;
};
