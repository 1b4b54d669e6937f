#include "http/loop_assigner.hpp"

#include <algorithm>

namespace tessary::http {

LoopAssigner::LoopAssigner(std::size_t loops, std::size_t connections_per_loop)
    : connections_per_loop_(std::max<std::size_t>(connections_per_loop, 1)), open_(std::max<std::size_t>(loops, 1)) {}

std::size_t LoopAssigner::assign() {
    std::size_t fewest = 0;
    for (std::size_t loop = 0; loop < open_.size(); ++loop) {
        const auto open = open_on(loop);
        if (open < connections_per_loop_) {
            fewest = loop;
            break;
        }
        if (open < open_on(fewest)) fewest = loop;
    }
    open_[fewest].fetch_add(1, std::memory_order_relaxed);
    return fewest;
}

void LoopAssigner::release(std::size_t loop) { open_[loop].fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tessary::http
