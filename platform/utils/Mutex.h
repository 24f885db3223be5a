// Host stand-in for the platform's mutex: a process-private, non-recursive
// mutex with default attributes.
#pragma once

#include <pthread.h>

namespace android {

class Mutex {
  public:
    Mutex();
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Return 0 on success or an errno value, as the platform does.
    int lock();
    void unlock();
    int tryLock();

    // Holds the mutex for the life of the object.
    class Autolock {
      public:
        explicit Autolock(Mutex& mutex) : mLock(mutex) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }

      private:
        Mutex& mLock;
    };

  private:
    pthread_mutex_t mMutex;
};

}  // namespace android
