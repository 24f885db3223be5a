// PageBuffer: a byte buffer of a fixed capacity whose memory comes straight
// from the kernel (an anonymous mapping), for the engine's large buffers: a
// transfer's bytes in memory and the last cache read.
//
// Why not std::vector: glibc's malloc serves a large block by mmap, and when
// such a block is freed it raises its threshold to the block's size, so the
// demuxer's packets of up to that size then come from the heap, whose freed
// pages stay resident. A play that ends a few transfers of 512 KiB grew the
// player's peak resident memory by about 1 MiB that way. A mapping of its own
// leaves malloc's thresholds alone, and its pages are resident only once
// written.
//
// Contract:
// - allocate() maps the capacity once (a later call keeps the mapping when it
//   is large enough); false when the kernel refuses, and the buffer stays
//   empty.
// - append() adds bytes at the end, false (and nothing added) past the
//   capacity; dropFront() removes bytes from the front, moving the rest.
// - The mapping goes with the buffer; a moved-from buffer is empty.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <utility>

namespace localcache_engine {

class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer() { release(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    PageBuffer(PageBuffer&& other) noexcept { swap(other); }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }

    bool allocate(size_t capacity) {
        if (capacity <= mCapacity) return true;
        void* pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (pages == MAP_FAILED) return false;
        if (mSize > 0) memcpy(pages, mData, mSize);
        size_t size = mSize;
        release();
        mData = static_cast<uint8_t*>(pages);
        mCapacity = capacity;
        mSize = size;
        return true;
    }

    bool append(const uint8_t* bytes, size_t count) {
        if (count > mCapacity - mSize) return false;
        if (count > 0) memcpy(mData + mSize, bytes, count);
        mSize += count;
        return true;
    }

    void dropFront(size_t count) {
        if (count >= mSize) {
            mSize = 0;
            return;
        }
        memmove(mData, mData + count, mSize - count);
        mSize -= count;
    }

    // After writing n bytes at data() (n at most the capacity).
    void setSize(size_t n) { mSize = n < mCapacity ? n : mCapacity; }

    uint8_t* data() { return mData; }
    const uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    size_t capacity() const { return mCapacity; }

  private:
    void release() {
        if (mData != nullptr) munmap(mData, mCapacity);
        mData = nullptr;
        mCapacity = 0;
        mSize = 0;
    }
    void swap(PageBuffer& other) {
        std::swap(mData, other.mData);
        std::swap(mCapacity, other.mCapacity);
        std::swap(mSize, other.mSize);
    }

    uint8_t* mData = nullptr;
    size_t mCapacity = 0;
    size_t mSize = 0;
};

}  // namespace localcache_engine
