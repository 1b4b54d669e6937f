// The benchmark's upstream: raw sockets, answers prepared once per model and
// written whole, so that it is never the slowest part of a measurement.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace bench {

struct MockOptions {
    // A third of the cores, at least two: the mock must answer faster than
    // the proxies in front of it can forward.
    int threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 3);
    int events_per_tick = 5;
    std::chrono::milliseconds tick{250};
};

// Serves on 127.0.0.1:`port` until killed.
int run_mock(std::uint16_t port, MockOptions options);

}  // namespace bench
