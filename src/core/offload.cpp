#include "core/offload.hpp"

#include <condition_variable>
#include <mutex>

namespace tessary::core {
namespace {

struct Tickets {
    std::mutex mutex;
    std::condition_variable drained;
    long held = 0;
};

Tickets& tickets() {
    static Tickets instance;
    return instance;
}

}  // namespace

OffloadTicket::OffloadTicket() {
    auto& t = tickets();
    std::lock_guard lock{t.mutex};
    ++t.held;
}

OffloadTicket::OffloadTicket(OffloadTicket&& other) noexcept { other.held_ = false; }

OffloadTicket::~OffloadTicket() {
    if (!held_) return;
    auto& t = tickets();
    std::lock_guard lock{t.mutex};
    if (--t.held == 0) t.drained.notify_all();
}

void wait_for_offloaded_work() {
    auto& t = tickets();
    std::unique_lock lock{t.mutex};
    t.drained.wait(lock, [&] { return t.held == 0; });
}

}  // namespace tessary::core
