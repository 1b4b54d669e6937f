#include "core/runtime.hpp"

#include "core/offload.hpp"
#include "core/thread_name.hpp"

namespace tessary::core {

Runtime::Runtime(unsigned loops) {
    if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) {
        // Concurrency hint 1: each context is run by exactly one thread (it
        // stays safe to post to it from other threads).
        contexts_.push_back(std::make_unique<Loop>());
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // A job finishing on another thread may still post its completion here.
    wait_for_offloaded_work();
    for (auto& c : contexts_) c->shutdown();
}

std::vector<boost::asio::any_io_executor> Runtime::executors() const {
    std::vector<boost::asio::any_io_executor> out;
    for (const auto& c : contexts_) out.emplace_back(c->get_executor());
    return out;
}

namespace {

void run_loop_thread(boost::asio::io_context* context) {
    name_this_thread("loop");
    context->run();
}

}  // namespace

void Runtime::run() {
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back(run_loop_thread, contexts_[i].get());
    contexts_.front()->run();  // the main thread keeps the process's name, as ps and pgrep show it
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Runtime::start() {
    for (auto& c : contexts_) threads_.emplace_back(run_loop_thread, c.get());
}

void Runtime::stop() {
    guards_.clear();
    for (auto& c : contexts_) c->stop();
}

}  // namespace tessary::core
