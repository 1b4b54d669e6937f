#include "support/test_app.hpp"

#include "http/server.hpp"

#include <fstream>

namespace tessary::testing {

TestApp::TestApp(std::map<std::string, std::string> env, std::filesystem::path data_dir) {
    if (data_dir.empty()) {
        owned_dir_ = std::make_unique<TempDir>();
        data_dir = owned_dir_->path();
    }
    data_dir_ = data_dir;
    env.emplace("TESSARY_DATA_DIR", data_dir_.string());
    env.emplace("TESSARY_HOST", "127.0.0.1");
    env.emplace("TESSARY_PORT", "0");
    env.emplace("NO_COLOR", "1");
    loop_ = std::make_unique<EventLoop>();
    service_ = loop_->run(startup::start_service(app::Environment::from_map(std::move(env)), loop_->executors()));
}

TestApp::~TestApp() {
    // Stop every connection and task first, then drop our handles while the
    // loops' services still exist, then the loops, then the data directory.
    loop_->shutdown();
    service_ = {};
    loop_.reset();
}

void TestApp::flush_records() {
    state().request_log_tx.flush_now();
    state().events_tx.flush_now();
}

std::unique_ptr<TempDir> data_dir_keeping_every_row() {
    auto dir = std::make_unique<TempDir>();
    std::ofstream(dir->path() / "settings.json") << R"({"log_retention_days":0})";
    return dir;
}

TestServer::TestServer(http::Router router, http::ServerOptions options) : loop_(std::make_unique<EventLoop>()) {
    router.finalize();
    auto shared = std::make_shared<const http::Router>(std::move(router));
    auto acceptor = http::bind_listener(loop_->context().get_executor(),
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    boost::asio::co_spawn(loop_->context(), http::serve(std::move(acceptor), std::move(shared), options, loop_->executors()),
                          boost::asio::detached);
}

TestServer::~TestServer() { loop_.reset(); }

}  // namespace tessary::testing
