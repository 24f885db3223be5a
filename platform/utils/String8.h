// Host stand-in for the platform's 8-bit string. Copies share one immutable,
// reference-counted text buffer, so copying a span's file name costs no
// allocation; every change (setTo) gives the string a buffer of its own, so a
// copy is never changed through another.
#pragma once

#include <stddef.h>

namespace android {

class String8 {
  public:
    String8();
    String8(const char* text);
    String8(const char* text, size_t length);
    String8(const String8& other);
    String8(String8&& other) noexcept;
    ~String8();

    String8& operator=(const String8& other);
    String8& operator=(String8&& other) noexcept;

    // Replace the whole text. Return 0 (the platform returns a status code).
    int setTo(const char* text);
    int setTo(const char* text, size_t length);
    int setTo(const String8& other);

    const char* c_str() const;
    const char* string() const { return c_str(); }
    size_t length() const;
    size_t size() const { return length(); }
    bool isEmpty() const { return length() == 0; }
    operator const char*() const { return c_str(); }

    bool operator==(const String8& other) const;
    bool operator!=(const String8& other) const { return !(*this == other); }

  private:
    struct Buffer;
    static Buffer* allocate(const char* text, size_t length);
    static void acquire(Buffer* buffer);
    static void release(Buffer* buffer);

    Buffer* mBuffer;  // null stands for the empty text
};

}  // namespace android
