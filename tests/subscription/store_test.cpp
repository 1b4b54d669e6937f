/*
 * Checks how subscriptions are stored in SQLite and brought back: the round trip of rows, the
 * refusal of rows that do not decode, cached model lists, the narrow update statements, deletion
 * and creation. Most tests write through the store functions, or through raw SQL where those would
 * not produce the bad data, then load again and compare whole records. Runtime fields are not
 * stored, so a helper copies them across before such a comparison. The last test follows an API
 * key through events, logs and views to see that it never appears there.
 */
#include "subscription/store.hpp"

#include "commands/subscription_view.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <string>
#include <tuple>
#include <vector>

namespace tessary::subscription {
namespace {

using testing::Harness;
using testing::sample_chatgpt_subscription;
using testing::sample_subscription;
using Opt = std::optional<std::string>;

// Copies the runtime fields of `from`, so that only stored fields differ.
Subscription with_runtime_of(Subscription s, const Subscription& from) {
    // The live message is copied but loaded_error_message is not, so a comparison still covers the
    // message stored in the row.
    s.last_error_message = from.last_error_message;
    s.model_cache = from.model_cache;
    s.state = from.state;
    s.state_since = from.state_since;
    s.cooldown_until = from.cooldown_until;
    s.consecutive_failures = from.consecutive_failures;
    s.transient_level = from.transient_level;
    return s;
}

std::vector<Subscription> load(Harness& h) {
    // Reads from the database and not from the registry, so the result shows what was really
    // written.
    return h.sql([](SQLite::Database& db) { return load_subscriptions(db); });
}

const Subscription& find(const std::vector<Subscription>& all, const std::string& id) {
    for (const auto& s : all) {
        // The result refers into the caller's vector, which has to stay alive and unchanged while
        // it is in use.
        if (s.id == id) return s;
    }
    throw std::runtime_error("not loaded: " + id);
}

void exec(Harness& h, std::string sql) {
    h.sql([sql](SQLite::Database& db) { db.exec(sql); });
}

TEST(SubscriptionStore, RowsRoundTripAndStartInTheStateTheirFlagsGive) {
    Harness h;
    Subscription plain = sample_subscription();
    Subscription codex = sample_chatgpt_subscription();
    Subscription off = sample_subscription("off");
    off.enabled = false;
    // With both flags set this row could load as disabled or as auth_failed, so it pins which of
    // them takes precedence.
    off.is_auth_failed = true;  // disabled wins
    Subscription rejected = sample_subscription("rejected");
    rejected.is_auth_failed = true;
    rejected.loaded_error_message = "HTTP 401: 凭证失效";
    for (const auto* s : {&plain, &codex, &off, &rejected}) {
        h.sql([s](SQLite::Database& db) { insert_row(db, *s); });
    }

    const auto loaded = load(h);
    ASSERT_EQ(loaded.size(), 4u);
    const struct {
        const Subscription* stored;
        HealthState state;
    } expectations[] = {
        {&plain, HealthState::Healthy},
        {&codex, HealthState::Healthy},
        {&off, HealthState::Disabled},
        {&rejected, HealthState::AuthFailed},
    };
    for (const auto& [stored, state] : expectations) {
        SCOPED_TRACE(stored->display_name);
        const Subscription& got = find(loaded, stored->id);
        // Compares every field at once, so a stored column that gets lost on the way fails here
        // without a check of its own.
        EXPECT_EQ(got, with_runtime_of(*stored, got));
        EXPECT_EQ(got.state, state);
        // The stored message also becomes the live one on load, which is how the reason for a
        // rejection outlasts a restart.
        EXPECT_EQ(got.last_error_message, stored->loaded_error_message);
        EXPECT_EQ(got.cooldown_until, std::nullopt);
        EXPECT_EQ(got.model_cache, std::nullopt);  // no cache row
        EXPECT_GT(got.state_since, 0);
    }

    // The stored JSON forms.
    const auto [oauth_plain, oauth_codex, discovery] = h.sql([&](SQLite::Database& db) {
        auto get = [&](const std::string& col, const std::string& id) {
            // A column name cannot be a bound parameter, so it is joined into the text. Only the
            // fixed names below are passed in.
            SQLite::Statement st(db, "SELECT " + col + " FROM subscriptions WHERE id = ?");
            st.bind(1, id);
            st.executeStep();
            return st.getColumn(0).getString();
        };
        return std::tuple{get("oauth_metadata", plain.id), get("oauth_metadata", codex.id),
                          get("model_discovery", plain.id)};
    });
    // Absent optional fields are left out and not written as null. Comparing the text also pins
    // the order of the keys.
    EXPECT_EQ(oauth_plain, R"({"authenticated_at":0})");
    EXPECT_EQ(oauth_codex,
              R"({"account_id":"acct-1","email":"me@example.com","refresh_token":"rt-secret-refresh","authenticated_at":1700000000123})");
    EXPECT_EQ(discovery,
              R"({"enabled":true,"path":"/v1/models","url":"https://open.example.cn/api/paas/v4/models","cache_ttl_hours":24,"example_models":["glm-4.6"]})");
}

TEST(SubscriptionStore, LoadRefusesRowsThatDoNotDecode) {
    // Each entry spoils one column of an otherwise valid row. The message must name that column,
    // so that the bad value can be found from the error alone.
    const struct {
        const char* set;
        core::AppError::Kind kind;
        // Only the start is compared, because after the JSON prefixes comes the parser's own
        // wording.
        const char* message_start;
    } cases[] = {
        {"id = 'not-a-uuid'", core::AppError::Kind::Database,
         "无效 uuid: invalid length: expected 32 hex digits or 36 characters, found 10"},
        {"auth_header_format = 'basic'", core::AppError::Kind::Database, "无效 auth_header_format: basic"},
        {"auth_type = 'password'", core::AppError::Kind::Database, "无效 auth_type: password"},
        {"required_headers = '{'", core::AppError::Kind::Database, "required_headers JSON 解析失败: "},
        {"required_headers = '{\"a\":1}'", core::AppError::Kind::Database, "required_headers JSON 解析失败: "},
        {"forward_headers = '{}'", core::AppError::Kind::Database, "forward_headers JSON 解析失败: "},
        {"model_discovery = '[]'", core::AppError::Kind::Database, "model_discovery JSON 解析失败: "},
        {"oauth_metadata = 'x'", core::AppError::Kind::Database, "oauth_metadata JSON 解析失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // A fresh database for each case, since the spoiled row would make every later load fail
        // as well.
        Harness h;
        const Subscription s = sample_subscription();
        h.sql([s](SQLite::Database& db) { insert_row(db, s); });
        // No WHERE clause is needed, as the table holds just this one row.
        exec(h, std::string("UPDATE subscriptions SET ") + c.set);
        try {
            load(h);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const core::AppError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(e.detail().rfind(c.message_start, 0), 0u) << e.detail();
        }
    }
}

TEST(SubscriptionStore, CachedModelListsLoadForTheCurrentEndpointOnly) {
    Harness h;
    const Subscription s = sample_subscription();
    h.sql([s](SQLite::Database& db) {
        insert_row(db, s);
        // A list kept for another endpoint of the same subscription. It may neither be loaded nor
        // make the subscription appear twice.
        upsert_model_cache(db, s.id, "other_endpoint", {5, {{"old", std::nullopt}}});
        upsert_model_cache(db, s.id, s.endpoint_id, {10, {{"glm-4.6", "GLM 4.6"}, {"glm-4-air", std::nullopt}}});
        // Upsert replaces the pair's row.
        upsert_model_cache(db, s.id, s.endpoint_id, {20, {{"glm-4.6", "GLM 4.6"}, {"glm-4-air", std::nullopt}}});
    });
    const auto loaded = load(h);
    ASSERT_EQ(loaded.size(), 1u);
    // The 20 shows that the second write for this endpoint replaced the first, which carried 10,
    // and that the other endpoint's 5 was passed over.
    const ModelCache expected{20, {{"glm-4.6", "GLM 4.6"}, {"glm-4-air", std::nullopt}}};
    EXPECT_EQ(loaded[0].model_cache, expected);
}

TEST(SubscriptionStore, ABadCachedListFailsTheLoad) {
    // Covers a wrong outer type, a wrong element type, a missing id and a repeated key. One bad
    // list fails the whole load instead of being skipped.
    for (const char* models_json : {"", "{}", "[1]", R"([{"display_name":"no id"}])", R"([{"id":"a","id":"b"}])"}) {
        SCOPED_TRACE(models_json);
        Harness h;
        const Subscription s = sample_subscription();
        h.sql([&](SQLite::Database& db) {
            insert_row(db, s);
            // Written with raw SQL because upsert_model_cache takes a typed list and could not
            // store these texts.
            SQLite::Statement st(db, "INSERT INTO model_list_cache VALUES (?, ?, 1, ?)");
            st.bind(1, s.id);
            st.bind(2, s.endpoint_id);
            st.bind(3, models_json);
            st.exec();
        });
        try {
            load(h);
            ADD_FAILURE() << "loaded";
        } catch (const core::AppError& e) {
            // A bad cache entry is reported as a Json error, while bad JSON in the subscription's
            // own columns gives a Database error.
            EXPECT_EQ(e.kind(), core::AppError::Kind::Json) << e.message();
        }
    }
}

TEST(SubscriptionStore, LoadAllFillsTheRegistry) {
    Harness h;
    const Subscription a = sample_subscription("a");
    const Subscription b = sample_subscription("b");
    h.sql([&](SQLite::Database& db) {
        insert_row(db, a);
        insert_row(db, b);
    });
    h.loop.run(load_all(*h.pool, h.registry));
    EXPECT_EQ(h.registry.size(), 2u);
    // Stops the test on a null result, which the next line would dereference.
    ASSERT_NE(h.registry.get(b.id), nullptr);
    EXPECT_EQ(h.registry.get(b.id)->snapshot().display_name, "b");
    EXPECT_EQ(h.registry.get(core::new_uuid()), nullptr);
    h.registry.remove(a.id);
    EXPECT_EQ(h.registry.get(a.id), nullptr);
}

TEST(SubscriptionStore, UpdateStatementsWriteOnlyTheirColumns) {
    Harness h;
    // The ChatGPT sample carries OAuth metadata, so an update that wrongly overwrote it would show
    // in the comparison.
    Subscription s = sample_chatgpt_subscription();
    s.loaded_error_message = "loaded";
    h.sql([s](SQLite::Database& db) { insert_row(db, s); });
    const auto sub = h.registry.insert(s);

    // Full row: everything the update may change, plus fields it must not write.
    h.loop.run(update_full(*h.pool, *sub, [](Subscription& r) {
        r.endpoint_id = "custom_ep";
        r.display_name = "renamed";
        r.model_slots = {"o", "s", "h"};
        r.enabled = false;
        r.is_auth_failed = true;
        r.updated_at = 42;
        r.base_url = "https://b.example";
        r.messages_path = "/m";
        r.auth_header_name = "x-api-key";
        r.auth_header_format = AuthHeaderFormat::Raw;
        r.required_headers = {{"h", "v"}};
        r.forward_headers = {};
        r.model_discovery.enabled = false;
        r.provider_display_name = "P";
        r.provider_icon = "";
        r.is_user_defined = true;
        // The live message belongs to memory only. The row must keep "loaded", which is checked
        // after the reload.
        r.last_error_message = "live only";
        // Not written by the full-row update:
        r.provider_id = "changed";
        r.api_key = "changed";
        r.auth_type = AuthType::ApiKey;
        r.oauth_metadata = {};
        r.created_at = 7;
    }));
    // Built from the original record and not from the changed one, so the five fields left out of
    // the update keep their first values here.
    Subscription expected = s;
    expected.endpoint_id = "custom_ep";
    expected.display_name = "renamed";
    expected.model_slots = {"o", "s", "h"};
    expected.enabled = false;
    expected.is_auth_failed = true;
    expected.updated_at = 42;
    expected.base_url = "https://b.example";
    expected.messages_path = "/m";
    expected.auth_header_name = "x-api-key";
    expected.auth_header_format = AuthHeaderFormat::Raw;
    expected.required_headers = {{"h", "v"}};
    expected.forward_headers = {};
    expected.model_discovery.enabled = false;
    expected.provider_display_name = "P";
    expected.provider_icon = "";
    expected.is_user_defined = true;
    auto loaded = load(h);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], with_runtime_of(expected, loaded[0]));
    EXPECT_EQ(loaded[0].last_error_message, Opt{"loaded"});

    // The narrow updates, each against the previous state.
    const OAuthMetadata rotated{"acct-2", std::nullopt, "rt-2", 99};
    h.sql([&](SQLite::Database& db) {
        // The full update above left the row disabled, so this call has a visible effect. The
        // second call stamps 51, and that is the time the row must end with.
        set_enabled(db, s.id, true, 50);
        set_health(db, s.id, true, "HTTP 500", 51);
    });
    loaded = load(h);
    EXPECT_TRUE(loaded[0].enabled);
    EXPECT_TRUE(loaded[0].is_auth_failed);
    EXPECT_EQ(loaded[0].loaded_error_message, Opt{"HTTP 500"});
    EXPECT_EQ(loaded[0].updated_at, 51);

    h.sql([&](SQLite::Database& db) { set_key(db, s.id, "sk-new", 60); });
    loaded = load(h);
    EXPECT_EQ(loaded[0].api_key, "sk-new");
    // Storing a new key also clears the auth failure and its message, since both concerned the old
    // key.
    EXPECT_FALSE(loaded[0].is_auth_failed);
    EXPECT_EQ(loaded[0].loaded_error_message, std::nullopt);
    EXPECT_EQ(loaded[0].updated_at, 60);

    h.sql([&](SQLite::Database& db) {
        // Sets the flag again first. The key update has just cleared it, so without this step the
        // check that new OAuth data clears it would prove nothing.
        set_health(db, s.id, true, std::nullopt, 70);
        set_oauth_data(db, s.id, rotated, 71);
    });
    loaded = load(h);
    EXPECT_EQ(loaded[0].oauth_metadata, rotated);
    EXPECT_FALSE(loaded[0].is_auth_failed);
    EXPECT_EQ(loaded[0].updated_at, 71);
    // New OAuth data replaces the metadata and leaves the key from the previous step alone.
    EXPECT_EQ(loaded[0].api_key, "sk-new");
}

TEST(SubscriptionStore, DeleteRemovesTheRowItsCachesAndItsBindingsOnly) {
    Harness h;
    const Subscription gone = sample_subscription("gone");
    const Subscription kept = sample_subscription("kept");
    h.sql([&](SQLite::Database& db) {
        insert_row(db, gone);
        insert_row(db, kept);
        for (const auto* s : {&gone, &kept}) {
            // Two cache entries for each subscription, so a delete that removed only one
            // endpoint's entry would be noticed.
            upsert_model_cache(db, s->id, "a", {1, {}});
            upsert_model_cache(db, s->id, "b", {1, {}});
        }
        SQLite::Statement st(db, "INSERT INTO virtual_model_bindings VALUES (?, ?, ?)");
        // Runs from 0 to 3 across both models, so no two bindings share a position.
        int position = 0;
        for (const char* vm : {"model-opus", "model-fallback"}) {
            for (const auto* s : {&gone, &kept}) {
                // SQLite does not accept new bindings on a statement that has been stepped until
                // it is reset.
                st.reset();
                st.bind(1, vm);
                st.bind(2, position++);
                st.bind(3, s->id);
                st.exec();
            }
        }
        delete_rows(db, gone.id);
    });
    const auto counts = h.sql([&](SQLite::Database& db) {
        // Filled table by table, first for the deleted subscription and then for the kept one.
        std::vector<int> out;
        for (const char* sql : {"SELECT COUNT(*) FROM subscriptions WHERE id = ?",
                                "SELECT COUNT(*) FROM model_list_cache WHERE subscription_id = ?",
                                "SELECT COUNT(*) FROM virtual_model_bindings WHERE subscription_id = ?"}) {
            for (const auto* s : {&gone, &kept}) {
                SQLite::Statement st(db, sql);
                st.bind(1, s->id);
                st.executeStep();
                out.push_back(st.getColumn(0).getInt());
            }
        }
        return out;
    });
    // Read in pairs of deleted and kept: subscriptions 0 and 1, cache entries 0 and 2, bindings 0
    // and 2.
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 0, 2, 0, 2}));
}

TEST(SubscriptionStore, CreateAssignsIdentityWritesTheRowAndRegistersItHealthy) {
    Harness h;
    Subscription draft = sample_subscription("new");
    // This id and the flags below are values that create() has to override. The id is not even a
    // valid uuid, so a copied one would fail the check.
    draft.id = "ignored";
    draft.enabled = false;
    draft.is_auth_failed = true;
    draft.loaded_error_message = "ignored";
    const auto before = core::now_unix_ms();
    const auto sub = h.loop.run(create(*h.pool, h.registry, draft));
    const Subscription made = sub->snapshot();
    EXPECT_TRUE(core::is_uuid(made.id));
    EXPECT_GE(made.created_at, before);
    EXPECT_EQ(made.updated_at, made.created_at);
    EXPECT_TRUE(made.enabled);
    EXPECT_EQ(made.state, HealthState::Healthy);
    EXPECT_EQ(made.last_error_message, std::nullopt);
    // The returned handle must be the registered object itself and not a copy, or later events
    // would change one and not the other.
    EXPECT_EQ(h.registry.get(made.id), sub);
    const auto loaded = load(h);
    ASSERT_EQ(loaded.size(), 1u);
    // The row has to match memory in every stored field, so the draft's flags and message must not
    // have reached the database either.
    EXPECT_EQ(loaded[0], with_runtime_of(made, loaded[0]));
}

// ------------------------------------------------------------------ views

TEST(SubscriptionStore, TheApiKeyStaysOutOfViewsAndLogLines) {
    Harness h;
    core::log::Capture logs;
    // The filter is global, so the default is put back at the end. At trace level even the most
    // detailed lines are captured and searched.
    core::log::set_filter(*core::log::Filter::parse("trace"));
    Subscription draft = sample_subscription();
    draft.api_key = "sk-must-not-leak-7f3a";
    const auto sub = h.loop.run(create(*h.pool, h.registry, draft));
    const std::string id = sub->snapshot().id;
    // The order matters, as each event needs the state the previous one left: auth_failed,
    // healthy, rate_limited, disabled. That gives four transitions, each with a log line and an
    // event to search.
    for (auto e : {SubscriptionEvent::http(401), SubscriptionEvent::of(EventKind::UserUpdateKey),
                   SubscriptionEvent::http(429), SubscriptionEvent::of(EventKind::UserDisable)}) {
        h.apply(sub, e);
    }
    h.loop.run(update_full(*h.pool, *sub, [](Subscription& s) { s.display_name = "x"; }));
    h.loop.run(load_all(*h.pool, h.registry));
    // The view is built from the registry after the reload, so it shows a record that has been
    // through the database.
    const std::string view = core::json::record_to_string(commands::build_view(h.registry.get(id)->snapshot(), {}));

    static const core::log::Logger marker{"tessary_lib::subscription::test"};
    // An end mark: once it has arrived, the lines logged before it are taken to be captured too,
    // and the search below can begin.
    marker.info("end of subscription key test");
    ASSERT_TRUE(logs.wait_for("end of subscription key test"));
    core::log::set_filter(*core::log::Filter::parse(core::log::default_filter));
    EXPECT_TRUE(logs.contains("prev_state=RateLimited new_state=Disabled"));  // the lines were captured
    // Looks for the key without its last part, so that a key cut off near the end would still be
    // found.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-must-not-leak"), std::string::npos) << line;
    EXPECT_EQ(view.find("sk-must-not-leak"), std::string::npos);
    for (const auto& e : h.drain_events()) {
        EXPECT_EQ(e.summary.find("sk-must-not-leak"), std::string::npos);
        EXPECT_EQ(core::json::to_string(*e.payload).find("sk-must-not-leak"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessary::subscription
