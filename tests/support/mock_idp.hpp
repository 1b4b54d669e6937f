// A scriptable OpenID Connect provider: token and user-info endpoints on a
// mock upstream, and the environment that points the service at it.
#pragma once

#include "support/mock_upstream.hpp"

#include <map>
#include <string>

namespace tessary::testing {

class MockIdentityProvider {
public:
    static constexpr const char* client_id = "tessary-ui";
    static constexpr const char* client_secret = "s3cret-value";
    static constexpr const char* access_token = "at-0123";

    // Answers the token request with `access_token` and the user info with
    // `userinfo` (a JSON object text).
    explicit MockIdentityProvider(std::string userinfo = R"({"sub":"u1","preferred_username":"alice"})") {
        token_reply(Reply::json(200, std::string(R"({"access_token":")") + access_token + R"(","token_type":"Bearer"})"));
        userinfo_reply(Reply::json(200, std::move(userinfo)));
    }

    void token_reply(Reply reply) { server.on(http::Method::Post, "/token", std::move(reply)); }
    void userinfo_reply(Reply reply) { server.on(http::Method::Get, "/userinfo", std::move(reply)); }

    // The five OIDC variables, pointing at this provider.
    std::map<std::string, std::string> environment() const {
        return {{"OIDC_CLIENT_ID", client_id},
                {"OIDC_CLIENT_SECRET", client_secret},
                {"OIDC_AUTH_URI", "https://idp.example/authorize"},
                {"OIDC_TOKEN_URI", server.url("/token")},
                {"OIDC_USERINFO_URI", server.url("/userinfo")}};
    }

    MockUpstream server;
};

}  // namespace tessary::testing
