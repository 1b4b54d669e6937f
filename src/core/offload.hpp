// Work handed to threads outside the event loops (the blocking pool, the
// database pool) comes back by posting its completion to the caller's loop.
// That post must not meet a loop that is being torn down, so every hand-off
// holds an OffloadTicket until its completion is posted, and whoever tears
// loops down first waits for the tickets to drain.
#pragma once

namespace tessary::core {

class OffloadTicket {
public:
    OffloadTicket();
    ~OffloadTicket();
    OffloadTicket(OffloadTicket&& other) noexcept;
    OffloadTicket& operator=(OffloadTicket&&) = delete;
    OffloadTicket(const OffloadTicket&) = delete;
    OffloadTicket& operator=(const OffloadTicket&) = delete;

private:
    bool held_ = true;
};

// Blocks until no ticket is held anywhere in the process.
void wait_for_offloaded_work();

}  // namespace tessary::core
