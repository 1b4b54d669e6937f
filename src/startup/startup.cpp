#include "startup/startup.hpp"

#include "oauth/chatgpt_probe.hpp"

#include "core/blocking.hpp"
#include "core/descriptors.hpp"
#include "core/log.hpp"
#include "db/migrate.hpp"
#include "observability/record_writer.hpp"
#include "observability/retention.hpp"
#include "subscription/recheck_worker.hpp"
#include "subscription/store.hpp"
#include "virtual_model/store.hpp"
#include "http/server.hpp"
#include "web_api/router.hpp"

#include "core/background.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace tessary::startup {
namespace {

namespace asio = boost::asio;

const core::log::Logger log{"tessary"};
const core::log::Logger log_lib{"tessary_lib"};

void init_logging(const Environment& env, const std::filesystem::path& data_dir) {
    const auto logs_dir = data_dir / "logs";
    try {
        const auto no_color = env.get("NO_COLOR");
        core::log::init(core::log::Options{
            .logs_dir = logs_dir,
            .filter_env = env.get("TESSARY_LOG"),
            .colour = !no_color || no_color->empty(),
        });
    } catch (...) {
        std::throw_with_nested(std::runtime_error("failed to set up logging in " + logs_dir.string()));
    }
}

// A deployment's fixed token wins over the stored one; an equal token is not rewritten.
asio::awaitable<void> apply_fixed_proxy_token(const Environment& env, settings::SettingsStore& store) {
    const auto token = app::resolve_fixed_proxy_token(env);
    if (!token || store.snapshot()->auth_token == *token) co_return;
    try {
        co_await store.update([&](settings::Settings& s) { s.auth_token = *token; });
    } catch (...) {
        std::throw_with_nested(std::runtime_error("failed to save the fixed proxy token to settings.json"));
    }
}

// Another pool on the same file, whose threads yield the CPU to the loops.
std::shared_ptr<db::Pool> open_low_priority_pool(const std::filesystem::path& file, std::size_t connections) {
    return db::Pool::open(file,
                          db::PoolOptions{.max_connections = connections, .low_priority = true, .checkpoints = false});
}

// Database (opened, migrated, seeded), then the immutable catalogue.
asio::awaitable<void> load_storage(AppState& state) {
    const auto file = state.data_dir / "config.db";
    state.db = co_await db::open_and_migrate(file);
    state.report_db = co_await core::run_blocking([&file] { return open_low_priority_pool(file, 2); });
    state.record_db = co_await core::run_blocking([&file] { return open_low_priority_pool(file, 1); });
    state.providers = std::make_shared<const provider::Catalogue>(provider::builtin_catalogue());
    log_lib.info("providers loaded", core::log::kv("provider_count", state.providers->size()));
}

asio::awaitable<void> load_settings(AppState& state, const Environment& env) {
    const auto ex = co_await asio::this_coro::executor;
    auto loaded = co_await core::run_blocking([&] { return settings::load(state.data_dir); });
    state.settings = std::make_shared<settings::SettingsStore>(ex, std::move(loaded), state.data_dir);
    co_await apply_fixed_proxy_token(env, *state.settings);
}

// The caches the proxy path reads: subscriptions, then the bindings over them.
asio::awaitable<void> load_caches(AppState& state) {
    const auto ex = co_await asio::this_coro::executor;
    state.subscription_runtime = std::make_shared<subscription::SubscriptionRegistry>(ex);
    co_await subscription::load_all(*state.db, *state.subscription_runtime);
    state.virtual_model_bindings_cache = co_await virtual_model::load_binding_cache(*state.db);
}

oauth::ChatgptOptions chatgpt_options(const Environment& env) {
    oauth::ChatgptOptions options;
    const auto override_with = [&env](std::string_view name, std::string& value) {
        if (auto set = env.get(name); set && !set->empty()) value = std::move(*set);
    };
    override_with("TESSARY_CHATGPT_AUTH_URL", options.auth_url);
    override_with("TESSARY_CHATGPT_BACKEND_URL", options.backend_url);
    override_with("TESSARY_CHATGPT_CLIENT_ID", options.client_id);
    return options;
}

void start_writers(AppState& state, const asio::any_io_executor& ex) {
    auto records = observability::start_record_writer(ex, {state.db, state.record_db});
    state.request_log_tx = std::move(records.requests);
    state.events_tx = std::move(records.events);
    state.records_written = std::move(records.ended);
    auto dumps = observability::start_body_dump_writer(ex, state.data_dir / "debug-dumps");
    state.body_dump_tx = std::move(dumps.sender);
    state.dumps_written = std::move(dumps.ended);
}

// Bound ids come from the binding cache, which sits above the worker's layer.
void start_recheck_worker(const AppState& state, const asio::any_io_executor& ex) {
    subscription::RecheckContext ctx{
        .registry = state.subscription_runtime,
        .bound_ids =
            [bindings = state.virtual_model_bindings_cache] {
                std::vector<std::string> ids;
                for (auto& list : bindings->lists()) {
                    for (auto& id : list.subscription_ids) ids.push_back(std::move(id));
                }
                return ids;
            },
        .probe = oauth::subscription_prober(state.chatgpt, state.http.probe),
        .health = app::health_context(state, ex),
    };
    core::spawn_background(ex, subscription::run_recheck_worker(std::move(ctx)), log_lib, "recheck_worker");
}

// The retention is read from the current settings at every run, so a change
// takes effect at the next run without a restart.
void start_retention_cleanup(const AppState& state, const asio::any_io_executor& ex) {
    observability::RetentionContext ctx{
        .pool = state.db,
        .retention_days = [settings = state.settings] { return settings->snapshot()->log_retention_days; },
    };
    core::spawn_background(ex, observability::run_retention_cleanup(std::move(ctx)), log_lib, "retention_cleanup");
}

// The cap on open connections follows the descriptor limit, raised first.
std::shared_ptr<http::ConnectionTracker> connection_tracker() {
    const auto descriptors = core::raise_descriptor_limit();
    const auto limit = http::connection_limit_for(descriptors.soft);
    log.info("open file limit", core::log::kv("soft", descriptors.soft), core::log::kv("hard", descriptors.hard),
             core::log::kv("max_connections", limit));
    return std::make_shared<http::ConnectionTracker>(limit);
}

// A stop that hangs, or a second signal, ends the process at once. Standard
// error, not the log: the log's own writer may be what hangs.
asio::awaitable<void> exit_when(std::variant<std::chrono::seconds, int> trigger) {
    const auto ex = co_await asio::this_coro::executor;
    if (const auto* after = std::get_if<std::chrono::seconds>(&trigger)) {
        asio::steady_timer timer(ex, *after);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::fputs("tessary: shutdown took too long, exiting now\n", stderr);
    } else {
        asio::signal_set again(ex, SIGINT, SIGTERM);
        co_await again.async_wait(asio::as_tuple(asio::use_awaitable));
        std::fputs("tessary: second signal, exiting now\n", stderr);
    }
    std::_Exit(1);
}

void arm_forced_exit(const asio::any_io_executor& ex) {
    asio::co_spawn(ex, exit_when(ShutdownLimits{}.total), asio::detached);
    asio::co_spawn(ex, exit_when(0), asio::detached);
}

}  // namespace

asio::awaitable<AppState> build_app_state(const Environment& env, const std::filesystem::path& data_dir,
                                          std::vector<asio::any_io_executor> loops) {
    const auto ex = co_await asio::this_coro::executor;
    if (loops.empty()) loops.push_back(ex);
    AppState state;
    state.data_dir = data_dir;
    state.environment = env;
    state.platform_headers_trusted = app::resolve_platform_headers_trusted(env);
    co_await load_storage(state);
    co_await load_settings(state, env);
    co_await load_caches(state);
    start_writers(state, ex);
    state.http = app::build_http_clients(loops, app::resolve_outbound_proxy(env));
    state.chatgpt = std::make_shared<oauth::ChatgptService>(ex, state.db, state.subscription_runtime, state.http.oauth,
                                                            chatgpt_options(env));
    state.proxy_port = std::make_shared<std::atomic<std::uint16_t>>(app::resolve_listen_port(env));
    co_return state;
}

asio::awaitable<Service> start_service(Environment env, std::vector<asio::any_io_executor> connection_loops) {
    const auto ex = co_await asio::this_coro::executor;
    const auto data_dir = app::resolve_data_dir(env);
    init_logging(env, data_dir);
    log.info("tessary web starting", core::log::kv("app_data_dir", data_dir.string()));
    const auto connections = connection_tracker();

    AppState state = co_await build_app_state(env, data_dir, connection_loops);
    start_recheck_worker(state, ex);
    start_retention_cleanup(state, ex);

    const asio::ip::tcp::endpoint requested{app::resolve_listen_address(env), state.proxy_port->load()};
    auto acceptor = http::bind_listener(ex, requested);
    const auto bound = acceptor.local_endpoint();
    // Port 0 asks for any free port: report the one we got.
    state.proxy_port->store(bound.port());
    log.info("http listening", core::log::kv("addr", http::format_endpoint(bound)));

    auto router = std::make_shared<http::Router>(web_api::build_router(state));
    router->finalize();
    http::ServerOptions options{.body_policy = web_api::body_policy(state), .connections = connections};
    core::spawn_background(ex, http::serve(std::move(acceptor), std::move(router), std::move(options),
                                           std::move(connection_loops)),
                           log, "http server");
    co_return Service{std::move(state), bound, connections};
}

asio::awaitable<void> stop_service(Service& service, ShutdownLimits limits) {
    service.connections->close_all();
    // Answers already on their way submit their rows before the queues close.
    auto closed = core::wait_until([&connections = *service.connections] { return connections.open() == 0; },
                                   limits.connections);
    co_await std::move(closed);
    auto& state = service.state;
    state.request_log_tx.close();  // the events share this queue
    state.body_dump_tx.close();
    const bool records = co_await state.records_written->wait(limits.records);
    const bool dumps = co_await state.dumps_written->wait(limits.dumps);
    if (!records || !dumps) {
        log.warn("shutdown: writers did not finish in time", core::log::kv("records", records),
                 core::log::kv("dumps", dumps));
    }
    try {
        co_await state.db->run([](SQLite::Database& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    } catch (const std::exception& e) {
        log.warn("shutdown: wal checkpoint failed", core::log::kv("e", e.what()));
    }
    log.info("tessary stopped");
}

asio::awaitable<void> run_service(Environment env, std::vector<asio::any_io_executor> connection_loops) {
    const auto ex = co_await asio::this_coro::executor;
    auto starting = start_service(std::move(env), std::move(connection_loops));
    Service service = co_await std::move(starting);
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    log.info("tessary stopping", core::log::kv("signal", signal));
    arm_forced_exit(ex);
    co_await stop_service(service, ShutdownLimits{});
}

}  // namespace tessary::startup
