// The shared handles every handler and task receives; cheap to copy.
#pragma once

#include "app/admin_sessions.hpp"
#include "app/clients.hpp"
#include "app/environment.hpp"
#include "oauth/chatgpt.hpp"
#include "observability/body_dump.hpp"
#include "observability/events.hpp"
#include "observability/request_log.hpp"
#include "provider/catalogue.hpp"
#include "settings/store.hpp"
#include "subscription/registry.hpp"
#include "subscription/state_machine.hpp"
#include "virtual_model/scheduler.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tessary::db {
class Pool;
}

namespace tessary::app {

struct AppState {
    std::filesystem::path data_dir;
    std::shared_ptr<db::Pool> db;
    // The same file for the dashboards' long reads (statistics, log pages):
    // two low-priority connections, so a report never takes the CPU or the
    // connections that the proxy and the record writers need.
    std::shared_ptr<db::Pool> report_db;
    // The record writer's low-priority connection (see record_writer.hpp).
    std::shared_ptr<db::Pool> record_db;
    std::shared_ptr<const provider::Catalogue> providers;
    std::shared_ptr<subscription::SubscriptionRegistry> subscription_runtime;
    std::shared_ptr<virtual_model::BindingCache> virtual_model_bindings_cache;
    std::shared_ptr<settings::SettingsStore> settings;
    // The resolved listen port (reported by the management API).
    std::shared_ptr<std::atomic<std::uint16_t>> proxy_port;
    // Producers' ends of the record queues; each has one writer task.
    observability::RequestLogSender request_log_tx;
    observability::EventSender events_tx;
    observability::BodyDumpSender body_dump_tx;
    // Set once the record and body-dump writers have written everything
    // queued before their queues were closed (a stopping service waits).
    std::shared_ptr<const core::TaskEnd> records_written;
    std::shared_ptr<const core::TaskEnd> dumps_written;
    HttpClients http;
    // ChatGPT access tokens (cache and refresh).
    std::shared_ptr<oauth::ChatgptService> chatgpt;
    // The environment the service started with (OIDC values are read from it
    // on every sign-in).
    Environment environment = Environment::from_map({});
    // Whether the platform's identity headers are believed.
    bool platform_headers_trusted = false;
    std::shared_ptr<SessionStore> admin_sessions = std::make_shared<SessionStore>();
    std::shared_ptr<OidcStateStore> oidc_states = std::make_shared<OidcStateStore>();
};

// What the health state machine needs to record and publish a transition;
// cooldown timers run on `timers`.
inline subscription::HealthContext health_context(const AppState& state, boost::asio::any_io_executor timers) {
    return subscription::HealthContext{.pool = state.db, .events = state.events_tx, .timer_executor = std::move(timers)};
}

}  // namespace tessary::app
