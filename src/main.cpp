// Entry point: one event loop per core; a startup failure prints its cause
// chain and exits with status 1. SIGTERM and SIGINT stop the service after
// its queued records are written.
#include "startup/startup.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>

#ifdef TESSARY_WITH_JEMALLOC
// Unused pages go back to the system from jemalloc's own thread, not from an
// event loop in the middle of a request (the p99 of 200 KB bodies showed it).
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true,max_background_threads:1";
}
#endif

int main() {
    // A reader of standard output that goes away must not kill the service;
    // sockets already report a closed peer as an error.
    std::signal(SIGPIPE, SIG_IGN);
#ifndef TESSARY_WITH_JEMALLOC
    // Request bodies of a few hundred KB are the rule for coding agents. By
    // default glibc maps each such buffer afresh and gives freed memory back
    // at once, so every request pays page faults for its bodies; keeping them
    // on the heap and keeping freed memory for reuse avoids that. (jemalloc,
    // when linked, keeps freed memory for reuse of its own accord.)
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
    tessary::core::Runtime runtime;
    std::exception_ptr failure;
    boost::asio::co_spawn(runtime.main(),
                          tessary::startup::run_service(tessary::app::Environment::process(), runtime.executors()),
                          [&](std::exception_ptr error) {
                              failure = error;
                              runtime.stop();
                          });
    runtime.run();

    if (!failure) return 0;
    spdlog::shutdown();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fputs(tessary::core::format_start_failure(e).c_str(), stderr);
    } catch (...) {
        std::fputs("tessary failed to start: unknown error\n", stderr);
    }
    return 1;
}
