// Entry point: one io_context run by one thread per core; a startup failure
// prints its cause chain and exits with status 1.
#include "app/startup.hpp"
#include "core/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <thread>
#include <vector>

int main() {
    namespace asio = boost::asio;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context context(static_cast<int>(threads));

    std::exception_ptr failure;
    asio::co_spawn(context, tessary::app::start_service(tessary::app::Environment::process()),
                   [&](std::exception_ptr error, tessary::app::Service) {
                       if (!error) return;
                       failure = error;
                       context.stop();
                   });

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { context.run(); });
    context.run();
    for (auto& worker : workers) worker.join();

    if (failure) {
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
    return 0;
}
