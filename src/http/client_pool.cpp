/*
 * Keeps idle outbound connections by route key so that a request can skip connecting, and builds
 * one TLS client context per CA file path. Connections are parked at the back of a route's list
 * and taken from the back, so a list runs from oldest to newest, an order that both the per-route
 * cap and the timed sweep rely on. A running total of parked connections decides whether another
 * sweep is booked.
 */
#include "http/client_pool.hpp"

#include <algorithm>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Servers drop idle connections after a few seconds to minutes; a connection
// kept longer would mostly fail on reuse.
constexpr std::chrono::seconds idle_lifetime{60};
constexpr std::chrono::seconds sweep_interval{10};
// Enough for a burst of concurrent requests to one vendor to come back.
constexpr std::size_t max_idle_per_route = 256;

}  // namespace

ClientPool::ClientPool(const asio::any_io_executor& executor)
    : executor_(executor),
      loop_(executor.target<asio::io_context::executor_type>()
                ? std::optional(*executor.target<asio::io_context::executor_type>())
                : std::nullopt),
      sweeper_(executor) {}

ClientPool::~ClientPool() = default;

// Another kind of executor (a strand) is never assumed current: its callers hop.
bool ClientPool::on_loop() const { return loop_ && loop_->running_in_this_thread(); }

// Leaves an emptied list in the map; the next sweep removes it.
std::shared_ptr<ClientConnection> ClientPool::take_idle(const std::string& key) {
    const auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto connection = std::move(it->second.back());
    it->second.pop_back();
    --idle_count_;
    return connection;
}

void ClientPool::park(std::shared_ptr<ClientConnection> connection) {
    connection->disarm();
    connection->mark_idle();
    connection->release_read_buffer();
    auto& parked = idle_[connection->pool_key()];
    // A full list drops its oldest entry, so the total is unchanged after the push below.
    if (parked.size() >= max_idle_per_route) {
        parked.erase(parked.begin());
        --idle_count_;
    }
    parked.push_back(std::move(connection));
    ++idle_count_;
    schedule_sweep();
}

void ClientPool::schedule_sweep() {
    if (sweep_scheduled_) return;
    sweep_scheduled_ = true;
    sweeper_.expires_after(sweep_interval);
    // The wait holds only a weak pointer, so a pending timer does not keep the pool alive. A
    // shared_ptr must own the pool, or the lock fails and no sweep runs.
    sweeper_.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->sweep();
    });
}

void ClientPool::sweep() {
    sweep_scheduled_ = false;
    // With a sweep every 10 s, a connection idle for 55 s stays and goes at the next one, at about
    // 65 s.
    const auto oldest_kept = ClientConnection::Clock::now() - idle_lifetime;
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& parked = it->second;
        // Oldest first: everything before the first young one goes.
        const auto young = std::find_if(parked.begin(), parked.end(),
                                        [&](const auto& c) { return c->idle_since() > oldest_kept; });
        // Counted before the erase, which invalidates the iterator.
        idle_count_ -= static_cast<std::size_t>(young - parked.begin());
        parked.erase(parked.begin(), young);
        it = parked.empty() ? idle_.erase(it) : std::next(it);
    }
    if (idle_count_ > 0) schedule_sweep();
}

ssl::context* ClientPool::tls_context(const std::string& ca_file) {
    auto& context = tls_contexts_[ca_file];
    if (context) return context.get();
    auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
    made->set_default_verify_paths();
    made->set_verify_mode(ssl::verify_peer);
    if (!ca_file.empty()) {
        error_code ec;
        made->load_verify_file(ca_file, ec);
        if (ec) {
            // Removes the empty slot made above, so a later call tries the file again.
            tls_contexts_.erase(ca_file);
            return nullptr;
        }
    }
    context = std::move(made);
    return context.get();
}

}  // namespace tessary::http
