#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "common/this_thread.hpp"

namespace velnor {

void name_this_thread(const char* name) noexcept {
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    pthread_setname_np(pthread_self(), kept);
}

void make_this_thread_background() noexcept {
    // SCHED_BATCH: the same share of the processor, but a wake-up that
    // never preempts the running thread.
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

}  // namespace velnor
