#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessary::testing {

namespace {

// `env` plus this process's sanitizer settings: a sanitized child reports
// (and exits) the way the sanitized suite asks.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value && !env.contains(name)) strings.push_back(std::string(name) + "=" + value);
    }
    return strings;
}

// Starts `path` with standard error on `stderr_fd` and standard output on
// /dev/null; `in_child` runs in the child before exec.
template <class InChild>
pid_t spawn(const std::string& path, const std::map<std::string, std::string>& env, int stderr_fd,
            InChild in_child) {
    auto env_strings = child_environment(env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(stderr_fd, STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        in_child();
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(path, env, pipe_fds[1], [] {});
    ::close(pipe_fds[1]);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.standard_error.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunningProcess::RunningProcess(const std::string& path, const std::map<std::string, std::string>& env,
                               Options options) {
    const int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + options.stderr_file);
    const rlim_t limit = options.descriptor_limit;
    pid_ = spawn(path, env, fd, [limit] {
        if (limit == 0) return;
        const rlimit lowered{limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    });
    ::close(fd);
}

RunningProcess::~RunningProcess() {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void RunningProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> RunningProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string tessary_binary() {
    const char* path = std::getenv("TESSARY_BINARY");
    if (!path) throw std::runtime_error("TESSARY_BINARY is not set (run the tests through ctest)");
    return path;
}

}  // namespace tessary::testing
