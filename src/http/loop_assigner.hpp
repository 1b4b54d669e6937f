// Which event loop a new connection joins. Connections fill the loops in
// order, up to a share each, rather than taking turns: a loop woken by
// many requests stays warm (caches, its upstream keep-alive connections,
// TLS sessions), while a request that lands on a loop idle for long pays
// for waking it. A coding agent's few connections thus share one loop; a
// crowd of them still spreads over every core.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace tessary::http {

class LoopAssigner {
public:
    LoopAssigner(std::size_t loops, std::size_t connections_per_loop);

    // The loop for a new connection, counted as open there: the first with
    // fewer than its share, else the one with the fewest. Called by the
    // accepting loop only.
    std::size_t assign();
    // The connection on `loop` has ended; from any thread.
    void release(std::size_t loop);

    std::size_t open_on(std::size_t loop) const { return open_[loop].load(std::memory_order_relaxed); }

private:
    std::size_t connections_per_loop_;
    std::vector<std::atomic<std::size_t>> open_;
};

}  // namespace tessary::http
