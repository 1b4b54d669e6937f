#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tessary::testing {

struct ProcessResult {
    int exit_status = -1;  // -1 when killed after the timeout
    std::string standard_error;
};

// Runs `path` with exactly `env` as its environment, plus this process's
// sanitizer settings, and waits for it to end (killing it after `timeout`).
ProcessResult run_process(const std::string& path, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The service binary under test (from the TESSARY_BINARY variable CTest sets).
std::string tessary_binary();

}  // namespace tessary::testing
