/*
 * Names the calling thread, cut to 15 bytes because Linux rejects longer names.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "common/thread_name.hpp"

namespace velnor {

void name_this_thread(const char* name) noexcept {
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    pthread_setname_np(pthread_self(), kept);
}

}  // namespace velnor
