// A library of the tests' own, preloaded into a program under test: every
// pthread_create fails as on a system out of threads (the user's process
// limit reached, or no memory for another stack).
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    (void)thread;
    (void)attr;
    (void)start;
    (void)arg;
    return EAGAIN;
}
