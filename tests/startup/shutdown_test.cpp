// The service binary's life cycle under an operator's hand: a stop signal
// after traffic, and a descriptor limit lower than the traffic needs.
#include "observability/observability_support.hpp"
#include "subscription/store.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/subprocess.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace tessary::startup {
namespace {

namespace asio = boost::asio;
using testing::HttpClient;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Every log line of the data directory's files.
std::string log_text(const std::filesystem::path& data_dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs")) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// CPU seconds the process has used (user + system).
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ServiceBinary : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::MockUpstream upstream;
    std::uint16_t port = free_port();

    void SetUp() override {
        upstream.on(http::Method::Post, "/v1/messages",
                    testing::Reply::json(200, R"({"id":"msg_1","model":"glm-4.6","usage":{"input_tokens":1,"output_tokens":2}})"));
        // One subscription bound to model-opus, stored before the binary starts.
        testing::TestApp setup({{"TESSARY_PROXY_TOKEN", std::string(token)}}, dir.path());
        auto draft = subscription::testing::sample_subscription();
        draft.base_url = upstream.url();
        const auto created = setup.loop().run(
            subscription::create(*setup.state().db, *setup.state().subscription_runtime, std::move(draft)));
        const auto id = created->snapshot().id;
        setup.state().db->run_sync([&](SQLite::Database& db) {
            db.exec("INSERT INTO virtual_model_bindings (virtual_model_name, position, subscription_id) "
                    "VALUES ('model-opus', 0, '" + id + "')");
        });
    }

    std::unique_ptr<testing::RunningProcess> start(unsigned descriptor_limit = 0) {
        const std::map<std::string, std::string> env{{"TESSARY_DATA_DIR", dir.path().string()},
                                                     {"TESSARY_HOST", "127.0.0.1"},
                                                     {"TESSARY_PORT", std::to_string(port)},
                                                     {"TESSARY_PROXY_TOKEN", std::string(token)},
                                                     {"NO_COLOR", "1"}};
        auto process = std::make_unique<testing::RunningProcess>(
            testing::tessary_binary(), env,
            testing::RunningProcess::Options{.stderr_file = (dir.path() / "stderr.txt").string(),
                                             .descriptor_limit = descriptor_limit});
        const bool up = observability::test::eventually(
            [&] {
                try {
                    return HttpClient(port).get("/health").status == 200u;
                } catch (const std::exception&) {
                    return false;
                }
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(up) << "the service did not come up";
        return process;
    }

    const std::string ask_raw = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
};

TEST_F(ServiceBinary, SigtermRightAfterABurstLeavesEveryAnsweredRowAndExitsCleanly) {
    auto service = start();
    HttpClient client(port);
    const std::string body = R"({"model":"model-opus","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
    constexpr int answers = 120;
    for (int i = 0; i < answers; ++i) {
        const auto answer = client.post("/v1/messages", body,
                                        {{"x-api-key", std::string(token)}, {"content-type", "application/json"}});
        ASSERT_EQ(answer.status, 200u) << answer.body;
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(std::chrono::seconds(10)), 0);

    const auto db = dir.path() / "config.db";
    EXPECT_EQ(observability::test::count_rows(db, "requests"), answers);
    EXPECT_EQ(observability::test::query(db, "SELECT COUNT(*) FROM events WHERE kind = 'request'").at(0),
              std::to_string(answers));
    EXPECT_NE(log_text(dir.path()).find("tessary stopped"), std::string::npos);
}

// With more connections than the descriptor limit allows, the rest wait in
// the backlog (no busy loop, one log line) and are served once others close.
TEST_F(ServiceBinary, AtALowDescriptorLimitNewConnectionsWaitWithoutSpinning) {
    constexpr unsigned limit = 160;  // room for (160 - 64) / 2 = 48 connections
    auto service = start(limit);
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 80; ++i) held.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});

    HttpClient client(port);
    EXPECT_EQ(client.raw_exchange(ask_raw, std::chrono::milliseconds(500)), "");
    const double before = cpu_seconds(service->pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_seconds(service->pid()) - before, 0.2) << "CPU seconds in one second at the cap";

    held.clear();
    EXPECT_TRUE(client.raw_exchange(ask_raw).starts_with("HTTP/1.1 200 "));
    const auto logs = log_text(dir.path());
    EXPECT_GE(occurrences(logs, "connection limit reached"), 1u);
    EXPECT_LE(occurrences(logs, "connection limit reached"), 3u);
    EXPECT_EQ(occurrences(logs, "accept failed"), 0u);
}

}  // namespace
}  // namespace tessary::startup
