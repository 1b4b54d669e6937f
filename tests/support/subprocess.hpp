#pragma once

#include <chrono>
#include <map>
#include <optional>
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

// A child process that runs until the test stops it; its standard error
// goes to `stderr_file`. Killed if still running when destroyed.
class RunningProcess {
public:
    struct Options {
        std::string stderr_file;
        // Soft and hard limit on open descriptors (0: inherited).
        unsigned descriptor_limit = 0;
    };
    RunningProcess(const std::string& path, const std::map<std::string, std::string>& env, Options options);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int number) const;
    // The exit status once it ends within `timeout` (-1: ended by a signal);
    // nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    bool ended_ = false;
};

// The service binary under test (from the TESSARY_BINARY variable CTest sets).
std::string tessary_binary();

}  // namespace tessary::testing
