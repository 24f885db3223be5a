/*
 * Forwards each operation to one default-attribute pthread mutex; lock and tryLock hand back the
 * raw pthread result, 0 meaning acquired.
 */
#include <utils/Mutex.h>

namespace android {

Mutex::Mutex() {
    pthread_mutex_init(&mMutex, nullptr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mMutex);
}

int Mutex::lock() {
    return pthread_mutex_lock(&mMutex);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mMutex);
}

int Mutex::tryLock() {
    return pthread_mutex_trylock(&mMutex);
}

}  // namespace android
