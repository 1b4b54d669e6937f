/*
 * Carries out the operator's commands on subscriptions, from JSON bodies to SQLite rows, the
 * in-memory registry, the state machine and the JSON answers. Bodies are read into plain input
 * structs first; create and update turn these into a draft or a change function, throwing on bad
 * input before their coroutine exists. Replacing a key and enabling write the row first, touch the
 * shared record only once that has succeeded, and then send an event to the state machine. Slow
 * upstream calls work on a snapshot of the record.
 */
#include "commands/subscriptions.hpp"

#include "commands/subscription_view.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "oauth/chatgpt_models.hpp"
#include "oauth/chatgpt_probe.hpp"
#include "subscription/model_discovery.hpp"
#include "subscription/state_machine.hpp"
#include "subscription/store.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <stdexcept>
#include <type_traits>

namespace tessary::commands {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using core::AppError;
using core::json::Record;
using core::json::RecordError;
using subscription::AuthHeaderFormat;
using subscription::EventKind;
using subscription::Subscription;
using subscription::SubscriptionEvent;
using subscription::SubscriptionPtr;

const core::log::Logger log{"tessary_lib::commands::subscriptions"};

// ------------------------------------------------------------------ reading

// A nested record: `read` sees it as its own record, and its errors name the
// outer member first.
template <class F>
auto nested(const Record& outer, std::string_view key, F&& read) -> decltype(read(outer)) {
    const auto* value = outer.object().if_contains(key);
    if (!value) throw RecordError("missing field `" + std::string(key) + "`");
    try {
        // Building the inner Record inside the try gives its RecordError the prefix too. Prefixes
        // stack outward: a format of `basic` in a connection patch comes out as "connection:
        // auth_header_format: unknown variant `basic`, expected `bearer` or `raw`".
        return read(Record(*value));
    } catch (const RecordError& e) {
        throw RecordError(std::string(key) + ": " + e.what());
    }
}

// Absent or null: not given.
template <class F>
auto optional_nested(const Record& outer, std::string_view key, F&& read) -> std::optional<decltype(read(outer))> {
    const auto* value = outer.object().if_contains(key);
    // A value that is present and not null goes through the full reader, so `{}` for model_slots
    // is an error for its missing slots and not an empty change.
    if (!value || value->is_null()) return std::nullopt;
    return nested(outer, key, std::forward<F>(read));
}

AuthHeaderFormat header_format_from(const std::string& text) {
    if (text == "bearer") return AuthHeaderFormat::Bearer;
    if (text == "raw") return AuthHeaderFormat::Raw;
    throw RecordError("auth_header_format: unknown variant `" + text + "`, expected `bearer` or `raw`");
}

// All three slots are required even in a patch, so a slots object replaces the whole set; one slot
// cannot be changed alone.
subscription::ModelSlots read_slots(const Record& r) {
    return {.opus = r.require<std::string>("opus"),
            .sonnet = r.require<std::string>("sonnet"),
            .haiku = r.require<std::string>("haiku")};
}

std::variant<TemplateSource, CustomSource> read_source(const Record& r) {
    const auto kind = r.require<std::string>("kind");
    if (kind == "from_template") {
        return TemplateSource{.provider_id = r.require<std::string>("provider_id"),
                              .endpoint_id = r.require<std::string>("endpoint_id")};
    }
    if (kind == "custom") {
        return CustomSource{.provider_display_name = r.require<std::string>("provider_display_name"),
                            .base_url = r.require<std::string>("base_url"),
                            .messages_path = r.require<std::string>("messages_path"),
                            .auth_header_name = r.require<std::string>("auth_header_name"),
                            .auth_header_format = header_format_from(r.require<std::string>("auth_header_format"))};
    }
    throw RecordError("kind: unknown variant `" + kind + "`, expected `from_template` or `custom`");
}

ConnectionPatch read_connection(const Record& r) {
    ConnectionPatch patch{.base_url = r.get_nullable<std::string>("base_url"),
                          .messages_path = r.get_nullable<std::string>("messages_path"),
                          .auth_header_name = r.get_nullable<std::string>("auth_header_name"),
                          .auth_header_format = std::nullopt,
                          .provider_display_name = r.get_nullable<std::string>("provider_display_name")};
    if (const auto format = r.get_nullable<std::string>("auth_header_format")) {
        patch.auth_header_format = header_format_from(*format);
    }
    return patch;
}

// ------------------------------------------------------------------ checks

// Same messages, same order, for create and for a connection patch.
void check_connection(const std::optional<std::string>& base_url, const std::optional<std::string>& messages_path) {
    if (base_url && !base_url->starts_with("http://") && !base_url->starts_with("https://")) {
        throw AppError::bad_request("base_url 必须以 http:// 或 https:// 开头");
    }
    if (messages_path && (messages_path->empty() || !messages_path->starts_with('/'))) {
        throw AppError::bad_request("messages_path 必须以 / 开头");
    }
}

const provider::Provider& find_provider(const provider::Catalogue& catalogue, const std::string& id) {
    const auto it = catalogue.find(id);
    if (it == catalogue.end()) throw AppError::provider_not_found(id);
    return it->second;
}

const provider::ProviderEndpoint& find_endpoint(const provider::Provider& provider, const std::string& id) {
    const auto* endpoint = provider.find_endpoint(id);
    if (!endpoint) throw AppError::endpoint_not_found(id);
    return *endpoint;
}

SubscriptionPtr find_record(const app::AppState& state, const std::string& id) {
    auto record = state.subscription_runtime->get(id);
    if (!record) throw AppError::subscription_not_found(id);
    return record;
}

// ------------------------------------------------------------------ drafts

Subscription draft_from_template(const provider::Catalogue& catalogue, const TemplateSource& source) {
    const auto& provider = find_provider(catalogue, source.provider_id);
    const auto& endpoint = find_endpoint(provider, source.endpoint_id);
    Subscription s;
    s.provider_id = source.provider_id;
    s.endpoint_id = source.endpoint_id;
    // Address data comes from the endpoint, while authentication, headers and discovery come from
    // the provider. That split is why a later endpoint switch in connection_change rewrites only
    // the id, base_url and messages_path.
    s.base_url = endpoint.base_url;
    s.messages_path = endpoint.messages_path;
    s.auth_header_name = provider.auth.header_name;
    s.auth_header_format = provider.auth.header_format;
    s.required_headers = provider.required_headers;
    s.forward_headers = provider.forward_headers;
    s.model_discovery = provider.model_discovery;
    s.provider_display_name = provider.display_name;
    s.provider_icon = provider.icon.value_or("");
    s.auth_type = provider.auth.type;
    s.is_user_defined = false;
    return s;
}

Subscription draft_from_custom(CustomSource source) {
    // Must run before the moves below, which leave these strings unspecified. The arguments become
    // temporary optionals, so the check works on copies and source keeps its values.
    check_connection(source.base_url, source.messages_path);
    Subscription s;
    // Both ids take the same constant because this draft is built without a catalogue entry.
    // connection_change tests is_user_defined, not these ids, to refuse an endpoint switch.
    s.provider_id = s.endpoint_id = std::string(subscription::custom_id);
    s.provider_display_name = std::move(source.provider_display_name);
    s.base_url = std::move(source.base_url);
    s.messages_path = std::move(source.messages_path);
    s.auth_header_name = std::move(source.auth_header_name);
    s.auth_header_format = source.auth_header_format;
    s.provider_icon = "custom";
    s.model_discovery = provider::ModelDiscovery{
        .enabled = false, .url = std::nullopt, .path = "", .cache_ttl_hours = 0, .example_models = {}};
    s.auth_type = subscription::AuthType::ApiKey;
    s.is_user_defined = true;
    return s;
}

// What an update changes besides names and slots. Decided before any lock:
// a refused patch writes nothing.
std::function<void(Subscription&)> connection_change(const app::AppState& state, const Subscription& current,
                                                     const SubscriptionPatch& patch) {
    // Refused before looking at the subscription's kind, because the two overlap: both can set
    // base_url and messages_path, and the result would depend on which ran last.
    if (patch.endpoint_id && patch.connection) {
        throw AppError::bad_request("endpoint_id 与 connection patch 不能同时存在");
    }
    if (patch.endpoint_id) {
        if (current.is_user_defined) {
            throw AppError::bad_request("自定义订阅不支持切 endpoint, 请用 connection patch 改连接信息");
        }
        const auto& provider = find_provider(*state.providers, current.provider_id);
        // Looked up under the subscription's own provider, so a switch cannot cross to another
        // one. `auto` makes a copy, so the change does not refer to the catalogue when it runs
        // later.
        const auto endpoint = find_endpoint(provider, *patch.endpoint_id);
        return [endpoint](Subscription& s) {
            s.endpoint_id = endpoint.id;
            s.base_url = endpoint.base_url;
            s.messages_path = endpoint.messages_path;
        };
    }
    if (patch.connection) {
        if (!current.is_user_defined) {
            throw AppError::bad_request("内置订阅不能改连接信息, 请用 endpoint_id 切换 endpoint");
        }
        check_connection(patch.connection->base_url, patch.connection->messages_path);
        // Captured by value because the change runs after this call's arguments are gone. Members
        // left out keep their stored value: a patch with only messages_path `/v1/messages` leaves
        // base_url and the auth header as they are.
        return [c = *patch.connection](Subscription& s) {
            if (c.base_url) s.base_url = *c.base_url;
            if (c.messages_path) s.messages_path = *c.messages_path;
            if (c.auth_header_name) s.auth_header_name = *c.auth_header_name;
            if (c.auth_header_format) s.auth_header_format = *c.auth_header_format;
            if (c.provider_display_name) s.provider_display_name = *c.provider_display_name;
        };
    }
    // A do-nothing function rather than an empty std::function, since update_subscription calls
    // the result unconditionally and calling an empty one throws std::bad_function_call.
    return [](Subscription&) {};
}

// ------------------------------------------------------------------ views


bj::object test_answer(const subscription::ProbeResult& result, const std::string& model, bool state_reset) {
    bj::object answer;
    answer.emplace("ok", result.ok);
    answer.emplace("message", result.message);
    if (result.http_status) answer.emplace("http_status", *result.http_status);
    answer.emplace("model_used", model);
    answer.emplace("state_reset", state_reset);
    return answer;
}

bj::object refresh_answer(const subscription::ModelListing& listing) {
    bj::object answer;
    if (const auto* cache = std::get_if<subscription::ModelCache>(&listing)) {
        answer.emplace("kind", "auto");
        answer.emplace("models", subscription::models_array(cache->models));
        answer.emplace("fetched_at", cache->fetched_at);
    } else {
        answer.emplace("kind", "manual_fallback");
        answer.emplace("reason", std::get<subscription::ListingError>(listing).text());
    }
    return answer;
}

// ------------------------------------------------------------------ coroutines

// Operator actions whose outcome the answer does not depend on.
asio::awaitable<void> apply_ignoring_failure(const app::AppState& state, SubscriptionPtr record, EventKind kind) {
    // The state is a reference held across suspensions, so the caller has to keep it alive until
    // this finishes; both callers own a copy in their frame and await at once.
    const auto ex = co_await asio::this_coro::executor;
    auto ctx = app::health_context(state, ex);
    try {
        auto applying = subscription::apply_event(std::move(ctx), std::move(record), SubscriptionEvent::of(kind));
        co_await std::move(applying);
    } catch (const std::exception& e) {
        // By now the caller has already stored the key or the enabled flag, so the command still
        // succeeds; only the log shows that the event was not applied.
        log.debug("state machine update failed after an operator action", core::log::kv("e", e.what()));
    }
}

asio::awaitable<bj::object> create_owned(app::AppState state, std::unique_ptr<Subscription> draft) {
    auto creating = subscription::create(*state.db, *state.subscription_runtime, std::move(*draft));
    const auto record = co_await std::move(creating);
    // A subscription created just now has no virtual model bound to it, so the view gets an empty
    // reference list instead of a cache lookup.
    co_return record->read([](const Subscription& s) { return build_view(s, {}); });
}

asio::awaitable<bj::object> update_owned(app::AppState state, SubscriptionPtr record,
                                         std::function<void(Subscription&)> change) {
    auto updating = subscription::update_full(*state.db, *record, std::move(change));
    co_await std::move(updating);
    co_return view_with_references(*state.virtual_model_bindings_cache, *record);
}

}  // namespace

// ---------------------------------------------------------------------- API

CreateSubscriptionInput read_create_input(const Record& record) {
    // Braced initialisers run left to right, so the member order fixes which error wins: a body
    // lacking both source and api_key reports `source`.
    return CreateSubscriptionInput{.source = nested(record, "source", read_source),
                                   .display_name = record.require<std::string>("display_name"),
                                   .api_key = record.require<std::string>("api_key"),
                                   .model_slots = nested(record, "model_slots", read_slots)};
}

SubscriptionPatch read_patch(const Record& record) {
    // The result cannot tell an absent member from a null one, so null never clears a stored
    // value.
    return SubscriptionPatch{.display_name = record.get_nullable<std::string>("display_name"),
                             .endpoint_id = record.get_nullable<std::string>("endpoint_id"),
                             .model_slots = optional_nested(record, "model_slots", read_slots),
                             .connection = optional_nested(record, "connection", read_connection)};
}

std::string read_new_key(const Record& record) { return record.require<std::string>("new_key"); }

bool read_enabled(const Record& record) { return record.require<bool>("enabled"); }

std::string parse_subscription_id(std::string_view text) {
    try {
        return core::parse_uuid(text);
    } catch (const std::invalid_argument&) {
        throw AppError::bad_request("无效 id");
    }
}

bj::array list_subscriptions(const app::AppState& state) {
    const auto lists = state.virtual_model_bindings_cache->lists();
    auto views = list_views(*state.subscription_runtime, referenced_by_map(lists));
    bj::array out;
    out.reserve(views.size());
    for (auto& view : views) out.emplace_back(std::move(view));
    return out;
}

bj::object read_subscription(const app::AppState& state, const std::string& id) {
    return view_with_references(*state.virtual_model_bindings_cache, *find_record(state, id));
}

// Not coroutines: validation throws before anything is written, and the large
// record travels to the coroutine on the heap.
asio::awaitable<bj::object> create_subscription(const app::AppState& state, CreateSubscriptionInput input) {
    // The visitor takes the source by non-const reference so a custom one can be moved out;
    // input.source must not be read after this.
    auto draft = std::visit(
        [&state](auto& source) {
            if constexpr (std::is_same_v<std::decay_t<decltype(source)>, TemplateSource>) {
                return draft_from_template(*state.providers, source);
            } else {
                return draft_from_custom(std::move(source));
            }
        },
        input.source);
    draft.display_name = std::move(input.display_name);
    draft.api_key = std::move(input.api_key);
    draft.model_slots = std::move(input.model_slots);
    // create_owned takes its own copy of the state, so the returned awaitable does not depend on
    // the caller's reference.
    return create_owned(state, std::make_unique<Subscription>(std::move(draft)));
}

asio::awaitable<bj::object> update_subscription(const app::AppState& state, std::string id, SubscriptionPatch patch) {
    auto record = find_record(state, id);
    // Has to come before the patch is moved into the change below, because connection_change reads
    // it by reference. The rules are checked against the record as it is now, and a refused patch
    // throws here.
    auto connection = record->read(
        [&](const Subscription& current) { return connection_change(state, current, patch); });
    auto change = [patch = std::move(patch), connection = std::move(connection)](Subscription& s) {
        if (patch.display_name) s.display_name = *patch.display_name;
        if (patch.model_slots) s.model_slots = *patch.model_slots;
        connection(s);
        // The time is taken when the change runs, and it is stamped even if the patch held no
        // members.
        s.updated_at = core::now_unix_ms();
    };
    return update_owned(state, std::move(record), std::move(change));
}

asio::awaitable<void> replace_api_key(app::AppState state, std::string id, std::string new_key) {
    // Taken once so the row and the record in memory carry the same updated_at.
    const auto now = core::now_unix_ms();
    // The row goes first: if this throws, the record in memory keeps the old key. The lambda uses
    // new_key by reference, so the move into the record must wait until after the await.
    co_await state.db->run([&](SQLite::Database& db) { subscription::set_key(db, id, new_key, now); });
    auto record = state.subscription_runtime->get(id);
    // Also covers a subscription removed while the database write was awaited.
    if (!record) co_return;
    record->write([&](Subscription& s) {
        s.api_key = std::move(new_key);
        // Failures recorded against the old key say nothing about the new one, so the flag and
        // both messages are cleared in the same write as the key, before the state machine gets
        // UserUpdateKey.
        s.is_auth_failed = false;
        s.loaded_error_message.reset();
        s.last_error_message.reset();
        s.updated_at = now;
    });
    auto applying = apply_ignoring_failure(state, std::move(record), EventKind::UserUpdateKey);
    co_await std::move(applying);
}

asio::awaitable<void> set_subscription_enabled(app::AppState state, std::string id, bool enabled) {
    // Looked up before the write, so an unknown id throws with no row touched, unlike in
    // replace_api_key. The held pointer serves the update after the await without a second lookup.
    auto record = find_record(state, id);
    const auto now = core::now_unix_ms();
    co_await state.db->run([&](SQLite::Database& db) { subscription::set_enabled(db, id, enabled, now); });
    record->write([&](Subscription& s) {
        s.enabled = enabled;
        s.updated_at = now;
    });
    auto applying = apply_ignoring_failure(state, std::move(record), enabled ? EventKind::UserEnable : EventKind::UserDisable);
    co_await std::move(applying);
}

asio::awaitable<bj::object> test_subscription(app::AppState state, std::string id) {
    auto record = find_record(state, id);
    // The probe works on a private copy, so a concurrent edit does not change what is being
    // tested, and the shared record is not held while the upstream answers.
    const auto sub = std::make_unique<const Subscription>(record->snapshot());
    const auto model = subscription::choose_test_model(*sub);
    if (!model) throw AppError::bad_request("订阅未配置任何 model 槽位, 且未提供 example_models, 无法测试");

    const auto prober = oauth::subscription_prober(state.chatgpt, state.http.probe);
    auto probing = prober(*sub, *model);
    const auto result = co_await std::move(probing);
    bool state_reset = false;
    if (result.ok) {
        const auto ex = co_await asio::this_coro::executor;
    auto ctx = app::health_context(state, ex);
        try {
            auto applying = subscription::apply_event(std::move(ctx), std::move(record),
                                                      SubscriptionEvent::of(EventKind::UserManualReset));
            co_await std::move(applying);
            // Reached only once apply_event has completed. If it throws, the answer reads ok true
            // with state_reset false: the upstream works, but the reset did not take effect.
            state_reset = true;
        } catch (const std::exception& e) {
            log.warn("UserManualReset apply 失败, 复活效果未生效", core::log::kv("e", e.what()));
        }
    }
    co_return test_answer(result, *model, state_reset);
}

asio::awaitable<bj::object> refresh_models(app::AppState state, std::string id) {
    auto sub = find_record(state, id)->snapshot();
    subscription::ModelListing listing;
    // ChatGPT OAuth subscriptions have their own lister, which also needs the chatgpt state; the
    // rest go through discovery. Both yield a ModelListing, so one answer builder serves both.
    if (sub.auth_type == subscription::AuthType::ChatgptOauth) {
        auto listing_op = oauth::list_codex_models(*state.chatgpt, *state.http.upstream, *state.db,
                                                   *state.subscription_runtime, std::move(sub));
        listing = co_await std::move(listing_op);
    } else {
        auto listing_op =
            subscription::discover_models(*state.http.upstream, *state.db, *state.subscription_runtime, std::move(sub));
        listing = co_await std::move(listing_op);
    }
    co_return refresh_answer(listing);
}

asio::awaitable<void> delete_subscription(app::AppState state, std::string id) {
    // The three memory removals run with no suspension between them and before the database is
    // awaited, so find_record already refuses the id while the rows are being deleted.
    state.subscription_runtime->remove(id);
    state.virtual_model_bindings_cache->remove_subscription(id);
    state.chatgpt->invalidate(id);
    co_await state.db->run([&id](SQLite::Database& db) { subscription::delete_rows(db, id); });
}

}  // namespace tessary::commands
