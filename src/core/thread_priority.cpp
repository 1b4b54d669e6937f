#include "core/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tessary::core {
namespace {

constexpr int lowest_nice = 19;

}  // namespace

// At nice 19 under EEVDF a thread still preempted a running loop when it
// woke with lag to spare, and then kept the core for its whole slice: a
// loop, runnable on that core, waited 3-4 ms behind a batch of inserts while
// the other core idled. The idle policy never preempts a normal thread on
// waking and is preempted by every normal thread that wakes. Where it is
// refused, the nice value is the next best thing.
bool lower_this_thread_priority() {
    const sched_param param{};
    if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) return true;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowest_nice) == 0;
}

}  // namespace tessary::core
