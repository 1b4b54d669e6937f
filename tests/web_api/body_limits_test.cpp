/*
 * Checks that request bodies are limited by route, and that refusals come from the request head
 * without waiting for the body. One large request goes through the HTTP client and on to a mock
 * vendor, which shows that the full body is forwarded. The refused ones go through a raw socket
 * that announces a length and sends nothing more, so an answer can arrive only if the server
 * decides on the head alone.
 */
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include "subscription/store.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace tessary::web_api {
namespace {

namespace asio = boost::asio;
using testing::Reply;

const std::string token = "00112233445566778899aabbccddeeff";
constexpr std::size_t mib = 1024 * 1024;

// A Messages body of about `bytes` bytes.
std::string messages_body(std::size_t bytes) {
    // `bytes` counts the message text alone; the JSON around it makes the body slightly larger,
    // which is why the forwarded size is later expected to be greater than 20 MiB.
    return R"({"model":"model-opus","max_tokens":8,"messages":[{"role":"user","content":")" + std::string(bytes, 'x') +
           R"("}]})";
}

// Sends a head announcing `length` body bytes and none of them, and reads the
// answer until the server closes: an answer that needs no body comes at once.
std::string answer_to_head(std::uint16_t port, const std::string& request_line, const std::string& api_key,
                           std::size_t length) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string head = request_line + "\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nx-api-key: " +
                             api_key + "\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string answer;
    boost::system::error_code ec;
    // Reads until end of file, which is reported through ec instead of being thrown, and what
    // arrived before it stays in `answer`. There is no timeout: a server that waited for the body
    // would leave this call blocked.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
}

TEST(BodyLimits, ProxyRoutesTake32MiBManagementRoutes2MiB) {
    testing::MockUpstream vendor;
    testing::TestApp app({{"TESSARY_PROXY_TOKEN", token}});
    auto draft = subscription::testing::sample_subscription("Vendor");
    draft.base_url = vendor.url();
    const auto id = app.loop().run(subscription::create(*app.state().db, *app.state().subscription_runtime, draft))->snapshot().id;
    // Binds Opus to the new subscription directly in the cache, so that the "model-opus" requests
    // below are routed to the mock vendor.
    app.state().virtual_model_bindings_cache->replace(virtual_model::VirtualModel::Opus,
                                                      virtual_model::SchedulingMode::Sequential, {id});
    vendor.on(http::Method::Post, "/v1/messages", Reply::json(200, R"({"id":"m","model":"x"})"));
    testing::HttpClient client(app.port());
    const testing::HeaderList with_token{{"x-api-key", token}, {"content-type", "application/json"}};

    // 20 MiB lies between the two limits: it would be refused on a management route and must pass
    // here.
    const auto big = client.post("/v1/messages", messages_body(20 * mib), with_token);
    EXPECT_EQ(big.status, 200u);
    EXPECT_GT(vendor.last_request().body.size(), 20 * mib) << "the whole body went upstream";

    // 1 MiB over the proxy limit, with a good token, so the size is the only ground for refusal.
    const auto too_big = answer_to_head(app.port(), "POST /v1/messages HTTP/1.1", token, 33 * mib);
    EXPECT_TRUE(too_big.starts_with("HTTP/1.1 413 ")) << too_big;
    EXPECT_TRUE(too_big.ends_with(
        R"({"error":{"message":"Request exceeds the maximum allowed number of bytes.","type":"request_too_large"},"type":"error"})"));

    // 3 MiB is over the management limit but far below the proxy one, so this 413 shows that the
    // smaller limit applies here. The refusal is plain text, unlike the JSON error of the proxy
    // route.
    const auto settings = answer_to_head(app.port(), "PATCH /api/settings HTTP/1.1", token, 3 * mib);
    EXPECT_TRUE(settings.starts_with("HTTP/1.1 413 ")) << settings;
    EXPECT_TRUE(settings.ends_with("Failed to buffer the request body: length limit exceeded"));

    // A caller without a good token is answered on its head: it may announce
    // 20 MiB and send none of it.
    const auto started = std::chrono::steady_clock::now();
    // 20 MiB is within the proxy limit, so the 401 comes from the token and not from the size.
    const auto stranger = answer_to_head(app.port(), "POST /v1/messages HTTP/1.1", "wrong", 20 * mib);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(stranger.starts_with("HTTP/1.1 401 ")) << stranger;
    EXPECT_NE(stranger.find("authentication_error"), std::string::npos);
}

}  // namespace
}  // namespace tessary::web_api
