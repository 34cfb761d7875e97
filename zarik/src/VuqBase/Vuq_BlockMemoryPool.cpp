#include "VuqBase/Vuq_BlockMemoryPool.h"

#include <new>

#include "VuqBase/Vuq_Log.h"

namespace {
// Blocks keep the alignment a record of pointers needs.
size_t AlignedSize(size_t size) {
    size_t align = alignof(std::max_align_t);
    return size == 0 ? align : (size + align - 1) / align * align;
}
}  // namespace

// ---- chunk ----

Vuq_FixedSizeMemoryPool::Vuq_FixedSizeMemoryPool(size_t blockSize)
    : m_nBlockSize(AlignedSize(blockSize)), m_pBlocks(new unsigned char[m_nBlockSize * BLOCK_COUNT]) {
    for (uint32_t i = 0; i < BLOCK_COUNT; ++i) m_stackFreeBlockIndex.Push(i);
}

Vuq_FixedSizeMemoryPool::~Vuq_FixedSizeMemoryPool() { delete[] m_pBlocks; }

void* Vuq_FixedSizeMemoryPool::AllocBlock() {
    Vuq_AutoLock lock(m_lock);
    uint32_t index;
    if (!m_stackFreeBlockIndex.Pop(&index)) return nullptr;
    if (index >= BLOCK_COUNT) {
        Vuq_Assert("free_block_index < BLOCK_COUNT", __FILE__, __LINE__);
        return nullptr;
    }
    return m_pBlocks + index * m_nBlockSize;
}

bool Vuq_FixedSizeMemoryPool::FreeBlock(void* block) {
    Vuq_AutoLock lock(m_lock);
    auto* p = static_cast<unsigned char*>(block);
    if (p < m_pBlocks || p > m_pBlocks + (BLOCK_COUNT - 1) * m_nBlockSize) return false;
    size_t offset = static_cast<size_t>(p - m_pBlocks);
    if (offset % m_nBlockSize != 0) {
        Vuq_Assert("(offset % sizeof(INTERNAL_BLOCK)) == 0", __FILE__, __LINE__);
        return false;
    }
    auto index = static_cast<uint32_t>(offset / m_nBlockSize);
    if (m_stackFreeBlockIndex.Find(index)) {
        // Freed twice: the block is already free, nothing to do.
        Vuq_Assert("m_stackFreeBlockIndex.Find( block_index ) == false", __FILE__, __LINE__);
        return true;
    }
    if (!m_stackFreeBlockIndex.Push(index)) Vuq_Assert("m_stackFreeBlockIndex.Push( block_index )", __FILE__, __LINE__);
    return true;
}

uint32_t Vuq_FixedSizeMemoryPool::GetFreeBlockCount() {
    Vuq_AutoLock lock(m_lock);
    return m_stackFreeBlockIndex.GetCount();
}

// ---- pool ----

Vuq_BlockMemoryPool::Vuq_BlockMemoryPool(size_t blockSize) : m_nBlockSize(blockSize) {}

Vuq_BlockMemoryPool::~Vuq_BlockMemoryPool() {
    for (Vuq_FixedSizeMemoryPool* head : {m_pSegmentListTop, m_pFullSegmentListTop}) {
        while (head != nullptr) {
            Vuq_FixedSizeMemoryPool* next = head->m_pNext;
            delete head;
            head = next;
        }
    }
    delete m_pSpare;
}

Vuq_FixedSizeMemoryPool* Vuq_BlockMemoryPool::Unlink(Vuq_FixedSizeMemoryPool*& head, Vuq_FixedSizeMemoryPool* chunk) {
    for (Vuq_FixedSizeMemoryPool** link = &head; *link != nullptr; link = &(*link)->m_pNext) {
        if (*link == chunk) {
            *link = chunk->m_pNext;
            chunk->m_pNext = nullptr;
            return chunk;
        }
    }
    return nullptr;
}

void* Vuq_BlockMemoryPool::Alloc() {
    Vuq_AutoLock lock(m_lock);
    if (m_pSegmentListTop == nullptr) {
        Vuq_FixedSizeMemoryPool* chunk = m_pSpare != nullptr ? m_pSpare : new Vuq_FixedSizeMemoryPool(m_nBlockSize);
        m_pSpare = nullptr;
        VUQ_ASSERT(chunk->m_pNext == nullptr);
        m_pSegmentListTop = chunk;
    }
    Vuq_FixedSizeMemoryPool* top = m_pSegmentListTop;
    VUQ_ASSERT(top->GetFreeBlockCount() > 0);
    void* block = top->AllocBlock();
    VUQ_ASSERT(block != nullptr);
    if (top->GetFreeBlockCount() == 0) {
        m_pSegmentListTop = top->m_pNext;
        top->m_pNext = m_pFullSegmentListTop;
        m_pFullSegmentListTop = top;
    }
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

bool Vuq_BlockMemoryPool::Free(void* block) {
    if (block == nullptr) return false;
    Vuq_AutoLock lock(m_lock);
    for (Vuq_FixedSizeMemoryPool* chunk = m_pFullSegmentListTop; chunk != nullptr; chunk = chunk->m_pNext) {
        if (chunk->FreeBlock(block)) {
            Unlink(m_pFullSegmentListTop, chunk);
            chunk->m_pNext = m_pSegmentListTop;
            m_pSegmentListTop = chunk;
            return true;
        }
    }
    for (Vuq_FixedSizeMemoryPool* chunk = m_pSegmentListTop; chunk != nullptr; chunk = chunk->m_pNext) {
        if (!chunk->FreeBlock(block)) continue;
        if (chunk->GetFreeBlockCount() == Vuq_FixedSizeMemoryPool::BLOCK_COUNT) {
            Unlink(m_pSegmentListTop, chunk);
            if (m_pSpare != nullptr) delete chunk;
            else m_pSpare = chunk;
        }
        return true;
    }
    Vuq_Assert("false", __FILE__, __LINE__);
    return false;
}

size_t Vuq_BlockMemoryPool::GetChunkCount() {
    Vuq_AutoLock lock(m_lock);
    size_t count = 0;
    for (Vuq_FixedSizeMemoryPool* head : {m_pSegmentListTop, m_pFullSegmentListTop}) {
        for (; head != nullptr; head = head->m_pNext) ++count;
    }
    return count;
}

bool Vuq_BlockMemoryPool::HasSpareChunk() {
    Vuq_AutoLock lock(m_lock);
    return m_pSpare != nullptr;
}
