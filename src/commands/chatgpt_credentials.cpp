#include "commands/chatgpt_credentials.hpp"

#include "commands/subscription_view.hpp"
#include "commands/subscriptions.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "oauth/chatgpt.hpp"
#include "subscription/state_machine.hpp"
#include "subscription/store.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>
#include <variant>

namespace tessary::commands {
namespace {

namespace json = boost::json;
using core::AppError;
using subscription::OAuthMetadata;

const core::log::Logger log{"tessary_lib::commands::chatgpt_credentials"};

// Absent or null -> nullopt. A wrong type is named by member only: the value
// may well be a token pasted into the wrong place.
std::optional<std::string> optional_string(const json::object& object, std::string_view key,
                                           std::string_view where) {
    const auto it = object.find(key);
    if (it == object.end() || it->value().is_null()) return std::nullopt;
    if (!it->value().is_string()) throw AppError::bad_request(std::string(where) + std::string(key) + " 应为字符串");
    return std::string(it->value().get_string());
}

ChatgptCredentials read_codex_file(const json::object& tokens) {
    ChatgptCredentials in;
    in.refresh_token = optional_string(tokens, "refresh_token", "tokens.").value_or("");
    in.account_id = optional_string(tokens, "account_id", "tokens.").value_or("");
    const auto id_token = optional_string(tokens, "id_token", "tokens.");
    if (!id_token) return in;
    auto decoded = oauth::decode_id_token(*id_token);
    if (const auto* error = std::get_if<oauth::OAuthError>(&decoded)) {
        throw AppError::bad_request("tokens.id_token 无法解析: " + error->text());
    }
    auto& claims = std::get<oauth::IdTokenClaims>(decoded);
    in.email = std::move(claims.email);
    if (in.account_id.empty() && claims.chatgpt_account_id) in.account_id = std::move(*claims.chatgpt_account_id);
    return in;
}

struct Import {
    app::AppState state;
    subscription::SubscriptionPtr record;
    std::string id;
    ChatgptCredentials input;
};

// What gets stored: the refresh token the endpoint holds valid now, and the
// account id / e-mail of the input, gaps filled from the answer's id token.
OAuthMetadata merged(const ChatgptCredentials& input, const oauth::TokenGrant& grant, std::int64_t now) {
    OAuthMetadata m{.account_id = input.account_id,
                    .email = input.email,
                    .refresh_token = grant.refresh_token && !grant.refresh_token->empty() ? *grant.refresh_token
                                                                                           : input.refresh_token,
                    .authenticated_at = now};
    if (grant.claims) {
        if (m.account_id.empty() && grant.claims->chatgpt_account_id) m.account_id = *grant.claims->chatgpt_account_id;
        if (!m.email && grant.claims->email) m.email = grant.claims->email;
    }
    return m;
}

boost::asio::awaitable<json::object> run_import(std::unique_ptr<Import> job) {
    const auto& state = job->state;
    const auto& id = job->id;
    // Until the new data is stored and cached: a refresh in flight with the
    // old token could otherwise persist its rotation over the import.
    auto holding = state.chatgpt->hold_refreshes(id);
    auto hold = co_await std::move(holding);
    auto exchanging = state.chatgpt->exchange(job->input.refresh_token);
    auto result = co_await std::move(exchanging);
    if (const auto* error = std::get_if<oauth::OAuthError>(&result)) {
        log.warn("ChatGPT 登录凭据校验失败", core::log::kv("sub_id", id), core::log::kv("e", error->diagnostic()));
        throw AppError::bad_request(error->text());
    }
    const auto& grant = std::get<oauth::TokenGrant>(result);
    const auto now = core::now_unix_ms();
    const auto metadata = merged(job->input, grant, now);
    if (grant.refresh_token && *grant.refresh_token != job->input.refresh_token) {
        log.info("refresh_token rotated while importing", core::log::kv("sub_id", id));
    }
    if (metadata.account_id.empty()) {
        // Checked only now: the answer's id token may have named the account.
        throw AppError::bad_request("无法确定 ChatGPT 账户 id: 请求和令牌服务的 id_token 都没有给出 account_id");
    }

    {
        // Ordered against a full-row update, which writes the failure flags back.
        auto locking = job->record->lock_writer();
        const auto guard = co_await std::move(locking);
        auto writing = state.db->run([&](SQLite::Database& db) { subscription::set_oauth_data(db, id, metadata, now); });
        co_await std::move(writing);
        job->record->write([&](subscription::Subscription& s) {
            s.oauth_metadata = metadata;
            s.updated_at = now;
            // The row's message is gone; the health transition below lifts
            // an auth failure itself, other states only lose the stale flag.
            s.loaded_error_message.reset();
            if (s.state != subscription::HealthState::AuthFailed) {
                s.is_auth_failed = false;
                s.last_error_message.reset();
            }
        });
    }
    state.chatgpt->remember(id, grant);
    {
        auto released = std::move(hold);  // refreshes may run again
    }
    log.info("imported ChatGPT sign-in data", core::log::kv("sub_id", id),
             core::log::kv("account_id", metadata.account_id));

    const auto executor = co_await boost::asio::this_coro::executor;
    try {
        auto applying = subscription::apply_event(app::health_context(state, executor), job->record,
                                                  subscription::SubscriptionEvent::of(
                                                      subscription::EventKind::UserUpdateKey));
        co_await std::move(applying);
    } catch (...) {
        log.warn("导入登录凭据后更新健康状态失败", core::log::kv("sub_id", id),
                 core::log::kv("e", core::to_app_error(std::current_exception()).message()));
    }

    co_return view_with_references(*state.virtual_model_bindings_cache, *job->record);
}

}  // namespace

ChatgptCredentials read_chatgpt_credentials(const json::value& body) {
    const auto* object = body.if_object();
    if (!object) throw AppError::bad_request("请求体应为 JSON 对象");
    ChatgptCredentials in;
    if (const auto it = object->find("tokens"); it != object->end()) {
        if (!it->value().is_object()) {
            throw AppError::bad_request("登录文件的 tokens 不是 ChatGPT 登录凭据 (是否用 API key 登录的 Codex?)");
        }
        in = read_codex_file(it->value().get_object());
    } else if (object->contains("refresh_token")) {
        in.refresh_token = optional_string(*object, "refresh_token", "").value_or("");
        in.account_id = optional_string(*object, "account_id", "").value_or("");
        in.email = optional_string(*object, "email", "");
    } else {
        throw AppError::bad_request(
            "请求体应为 {\"refresh_token\", \"account_id\"} 或 Codex 的登录文件 (~/.codex/auth.json)");
    }
    if (in.refresh_token.empty()) throw AppError::bad_request("refresh_token 不能为空");
    return in;
}

// Not a coroutine: the checks answer before any I/O, and the state copy
// waits on the heap rather than in a coroutine's arguments.
boost::asio::awaitable<json::object> import_chatgpt_credentials(const app::AppState& state, std::string_view id,
                                                                const json::value& body) {
    auto job = std::make_unique<Import>();
    job->id = parse_subscription_id(id);
    job->record = state.subscription_runtime->get(job->id);
    if (!job->record) throw AppError::subscription_not_found(job->id);
    const auto auth_type = job->record->read([](const subscription::Subscription& s) { return s.auth_type; });
    if (auth_type != subscription::AuthType::ChatgptOauth) {
        throw AppError::bad_request("该订阅不是 ChatGPT 订阅, 无法导入登录凭据");
    }
    job->input = read_chatgpt_credentials(body);
    job->state = state;
    return run_import(std::move(job));
}

}  // namespace tessary::commands
