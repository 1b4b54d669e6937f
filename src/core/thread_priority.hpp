// Background threads that must not take the CPU from the event loops.
#pragma once

namespace tessary::core {

// Gives the calling thread only the CPU time that normal threads leave it.
// False when the system refuses both the idle policy and nice 19 (errno
// says why).
bool lower_this_thread_priority();

}  // namespace tessary::core
