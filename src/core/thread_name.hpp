// Thread names, as `top -H` and profilers show them.
#pragma once

#include <pthread.h>

namespace tessary::core {

// Linux keeps at most 15 characters of `name`.
inline void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace tessary::core
