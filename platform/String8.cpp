/*
 * Implements a string whose copies share one heap buffer through a reference count; assignment
 * swaps the buffer pointer and leaves the shared text unedited. Null and empty input both become a
 * null buffer, which reads back as "" with length 0. The count is atomic, so separate copies may
 * live in different threads, but one object's pointer has no such protection.
 */
#include <utils/String8.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace android {

// The text follows the reference count in the same allocation. The length is
// not kept: a span's name is held by two copies and a smaller header keeps its
// allocation in a smaller size class.
struct String8::Buffer {
    std::atomic<unsigned> refs;
    char* text() { return reinterpret_cast<char*>(this + 1); }
};

String8::Buffer* String8::allocate(const char* text, size_t length) {
    if (length == 0) return nullptr;
    Buffer* buffer = static_cast<Buffer*>(std::malloc(sizeof(Buffer) + length + 1));
    if (buffer == nullptr) throw std::bad_alloc();
    new (buffer) Buffer{{1}};
    std::memcpy(buffer->text(), text, length);
    buffer->text()[length] = '\0';
    return buffer;
}

void String8::acquire(Buffer* buffer) {
    if (buffer != nullptr) buffer->refs.fetch_add(1, std::memory_order_relaxed);
}

void String8::release(Buffer* buffer) {
    // fetch_sub returns the count before the decrement, so 1 marks the last owner; acquire-release
    // ordering makes the other owners' accesses finish before the free.
    if (buffer != nullptr && buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        buffer->~Buffer();
        std::free(buffer);
    }
}

String8::String8() : mBuffer(nullptr) {}

String8::String8(const char* text)
    : mBuffer(text == nullptr ? nullptr : allocate(text, std::strlen(text))) {}

// Reads at most length bytes and stops at an earlier zero byte, so length() can rely on strlen.
String8::String8(const char* text, size_t length)
    : mBuffer(text == nullptr ? nullptr : allocate(text, strnlen(text, length))) {}

String8::String8(const String8& other) : mBuffer(other.mBuffer) {
    acquire(mBuffer);
}

String8::String8(String8&& other) noexcept : mBuffer(other.mBuffer) {
    other.mBuffer = nullptr;
}

String8::~String8() {
    release(mBuffer);
}

String8& String8::operator=(const String8& other) {
    // Acquiring first keeps the buffer alive on self-assignment, when its count may be 1.
    acquire(other.mBuffer);
    release(mBuffer);
    mBuffer = other.mBuffer;
    return *this;
}

String8& String8::operator=(String8&& other) noexcept {
    if (this != &other) {
        release(mBuffer);
        mBuffer = other.mBuffer;
        other.mBuffer = nullptr;
    }
    return *this;
}

int String8::setTo(const char* text) {
    return setTo(text, text == nullptr ? 0 : std::strlen(text));
}

int String8::setTo(const char* text, size_t length) {
    // Copied before the old buffer is released, since text may point into it; a failed allocation
    // leaves the string unchanged.
    Buffer* buffer = text == nullptr ? nullptr : allocate(text, strnlen(text, length));
    release(mBuffer);
    mBuffer = buffer;
    return 0;
}

int String8::setTo(const String8& other) {
    *this = other;
    return 0;
}

const char* String8::c_str() const {
    return mBuffer == nullptr ? "" : mBuffer->text();
}

size_t String8::length() const {
    return mBuffer == nullptr ? 0 : std::strlen(mBuffer->text());
}

bool String8::operator==(const String8& other) const {
    return mBuffer == other.mBuffer || std::strcmp(c_str(), other.c_str()) == 0;
}

}  // namespace android
