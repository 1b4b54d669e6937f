// The benchmark's upstream: raw sockets, answers prepared once per model and
// written whole, so that it is never the slowest part of a measurement.
#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

struct MockOptions {
    int threads = 2;
    int events_per_tick = 5;
    std::chrono::milliseconds tick{250};
};

// Serves on 127.0.0.1:`port` until killed.
int run_mock(std::uint16_t port, MockOptions options);

}  // namespace bench
