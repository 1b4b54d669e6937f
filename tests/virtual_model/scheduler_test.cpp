#include "virtual_model/scheduler.hpp"
#include "virtual_model/store.hpp"

#include "core/error.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessary::virtual_model {
namespace {

using subscription::HealthState;
using subscription::ModelSlots;

TEST(VirtualModelNames, ResolveMatchesExactlyAndPassesEverythingElseThrough) {
    const ModelSlots slots{"slot-opus", "slot-sonnet", "slot-haiku"};
    const struct {
        std::string requested;
        VirtualModel vm;
        std::string upstream;
    } cases[] = {
        {"model-opus", VirtualModel::Opus, "slot-opus"},
        {"model-sonnet", VirtualModel::Sonnet, "slot-sonnet"},
        {"model-haiku", VirtualModel::Haiku, "slot-haiku"},
        {"anthropic/model-opus", VirtualModel::Opus, "slot-opus"},
        {"anthropic/model-haiku", VirtualModel::Haiku, "slot-haiku"},
        // Pass-through: the name goes upstream exactly as received.
        {"model-fallback", VirtualModel::Fallback, "model-fallback"},
        {"anthropic/model-fallback", VirtualModel::Fallback, "anthropic/model-fallback"},
        {"anthropic/claude-sonnet-4-5", VirtualModel::Fallback, "anthropic/claude-sonnet-4-5"},
        {"Model-Opus", VirtualModel::Fallback, "Model-Opus"},
        {"model-opus ", VirtualModel::Fallback, "model-opus "},
        {"Anthropic/model-opus", VirtualModel::Fallback, "Anthropic/model-opus"},
        {"anthropic/", VirtualModel::Fallback, "anthropic/"},
        {"anthropic", VirtualModel::Fallback, "anthropic"},
        {"", VirtualModel::Fallback, ""},
        {"glm-4.6", VirtualModel::Fallback, "glm-4.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("requested: '" + c.requested + "'");
        const Resolution r = resolve_virtual_model(c.requested);
        EXPECT_EQ(r.virtual_model, c.vm);
        EXPECT_EQ(r.pass_through, c.vm == VirtualModel::Fallback);
        EXPECT_EQ(upstream_model(r, c.requested, slots), c.upstream);
    }
}

TEST(VirtualModelNames, NamesAndModesReadBackOnlyInTheirExactSpelling) {
    const std::pair<VirtualModel, std::string_view> names[] = {
        {VirtualModel::Opus, "model-opus"},
        {VirtualModel::Sonnet, "model-sonnet"},
        {VirtualModel::Haiku, "model-haiku"},
        {VirtualModel::Fallback, "model-fallback"},
    };
    for (const auto& [vm, text] : names) {
        EXPECT_EQ(name(vm), text);
        EXPECT_EQ(parse_virtual_model(text), vm);
    }
    EXPECT_EQ(parse_virtual_model("MODEL-OPUS"), std::nullopt);
    EXPECT_EQ(parse_virtual_model("anthropic/model-opus"), std::nullopt);

    EXPECT_EQ(parse_mode("round_robin"), SchedulingMode::RoundRobin);
    for (std::string_view other : {"sequential", "Round_Robin", "round_robin ", "round-robin", ""}) {
        EXPECT_EQ(parse_mode(other), SchedulingMode::Sequential) << other;
    }
    EXPECT_EQ(name(SchedulingMode::RoundRobin), "round_robin");
    EXPECT_EQ(name(SchedulingMode::Sequential), "sequential");
}

// ------------------------------------------------------------ scheduling

constexpr std::int64_t now = 1'700'000'000'000;

struct Sub {
    bool enabled = true;
    HealthState state = HealthState::Healthy;
    std::optional<std::int64_t> cooldown_until;
};

Sub in_state(HealthState state) { return {true, state, std::nullopt}; }
Sub switched_off() { return {false, HealthState::Healthy, std::nullopt}; }
Sub cooling_until(std::int64_t t) { return {true, HealthState::Healthy, t}; }

// Subscriptions named by one letter; the letter is also the display name.
struct Fixture {
    boost::asio::io_context io;
    subscription::SubscriptionRegistry registry{io.get_executor()};
    BindingCache cache;
    std::map<char, std::string> ids;

    const std::string& id(char letter) {
        auto [it, added] = ids.try_emplace(letter);
        if (added) it->second = core::new_uuid();
        return it->second;
    }
    void add(char letter, Sub sub) {
        subscription::Subscription s;
        s.id = id(letter);
        s.display_name = std::string(1, letter);
        s.enabled = sub.enabled;
        s.state = sub.state;
        s.cooldown_until = sub.cooldown_until;
        registry.insert(std::move(s));
    }
    void bind(VirtualModel vm, SchedulingMode mode, std::string_view letters) {
        std::vector<std::string> list;
        for (char c : letters) list.push_back(id(c));
        cache.replace(vm, mode, std::move(list));
    }
    std::string letters(const std::vector<std::string>& list) {
        std::string out;
        for (const auto& s : list) {
            for (const auto& [letter, id] : ids) {
                if (id == s) out += letter;
            }
        }
        return out;
    }
};

TEST(SelectCandidates, VisitsInModeOrderFiltersAndMovesTheCursor) {
    struct Step {
        std::string candidates;  // letters, in the order returned
        std::size_t cursor_after;
    };
    const struct {
        std::string name;
        SchedulingMode mode;
        std::string bound;
        std::map<char, Sub> subs;  // bound letters missing here are deleted subscriptions
        std::vector<Step> requests;
    } cases[] = {
        {"round robin rotates one step per request",
         SchedulingMode::RoundRobin,
         "ABC",
         {{'A', {}}, {'B', {}}, {'C', {}}},
         {{"BCA", 1}, {"CAB", 2}, {"ABC", 0}, {"BCA", 1}}},
        {"round robin skips a rate-limited one and remembers the first accepted",
         SchedulingMode::RoundRobin,
         "ABC",
         {{'A', {}}, {'B', in_state(HealthState::RateLimited)}, {'C', {}}},
         {{"CA", 2}, {"AC", 0}, {"CA", 2}}},
        {"round robin with one binding stays on it",
         SchedulingMode::RoundRobin,
         "A",
         {{'A', {}}},
         {{"A", 0}, {"A", 0}}},
        {"round robin skips deleted ids silently",
         SchedulingMode::RoundRobin,
         "XAB",
         {{'A', {}}, {'B', {}}},
         {{"AB", 1}, {"BA", 2}, {"AB", 1}}},
        {"sequential always starts at the top but still records the cursor",
         SchedulingMode::Sequential,
         "ABC",
         {{'A', in_state(HealthState::TransientError)}, {'B', {}}, {'C', {}}},
         {{"BC", 1}, {"BC", 1}}},
        {"every unhealthy state and a disabled flag are skipped",
         SchedulingMode::Sequential,
         "ABCDEFG",
         {{'A', in_state(HealthState::RateLimited)},
          {'B', in_state(HealthState::QuotaExhausted)},
          {'C', in_state(HealthState::TransientError)},
          {'D', in_state(HealthState::AuthFailed)},
          {'E', in_state(HealthState::Disabled)},
          {'F', switched_off()},
          {'G', {}}},
         {{"G", 6}}},
        {"a cooldown is usable once it is not later than now",
         SchedulingMode::Sequential,
         "ABCD",
         {{'A', cooling_until(now + 1)},
          {'B', cooling_until(now)},
          {'C', cooling_until(now - 1)},
          {'D', {}}},
         {{"BCD", 1}}},
        {"an id bound twice is visited twice",
         SchedulingMode::Sequential,
         "ABA",
         {{'A', {}}, {'B', {}}},
         {{"ABA", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [letter, sub] : c.subs) f.add(letter, sub);
        f.bind(VirtualModel::Sonnet, c.mode, c.bound);
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            const Selection got = select_candidates(f.cache, f.registry, VirtualModel::Sonnet, now);
            ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(got));
            EXPECT_EQ(f.letters(std::get<std::vector<std::string>>(got)), c.requests[i].candidates);
            EXPECT_EQ(f.cache.get(VirtualModel::Sonnet).cursor, c.requests[i].cursor_after);
        }
        // Only the scheduled entry moved.
        EXPECT_EQ(f.cache.get(VirtualModel::Opus).cursor, 0u);
    }
}

TEST(SelectCandidates, NothingUsableGivesDetailsInPositionOrderAndKeepsTheCursor) {
    Fixture f;
    f.add('A', in_state(HealthState::RateLimited));
    f.add('B', {false, HealthState::Disabled, std::nullopt});
    f.add('C', cooling_until(now + 60'000));
    f.bind(VirtualModel::Haiku, SchedulingMode::RoundRobin, "AXBC");  // X was deleted
    f.cache.set_cursor(VirtualModel::Haiku, 1);

    const Selection got = select_candidates(f.cache, f.registry, VirtualModel::Haiku, now);
    const std::vector<std::string> expected = {"- A: RateLimited", "- B: Disabled", "- C: Healthy"};
    EXPECT_EQ(got, Selection{Unavailable{expected}});
    EXPECT_EQ(unavailable_details(f.cache, f.registry, VirtualModel::Haiku), expected);
    EXPECT_EQ(f.cache.get(VirtualModel::Haiku).cursor, 1u);
}

TEST(SelectCandidates, NoBindingOrOnlyDeletedOnesGiveNoDetails) {
    Fixture f;
    EXPECT_EQ(select_candidates(f.cache, f.registry, VirtualModel::Opus, now), Selection{Unavailable{}});

    f.bind(VirtualModel::Opus, SchedulingMode::Sequential, "XY");
    EXPECT_EQ(select_candidates(f.cache, f.registry, VirtualModel::Opus, now), Selection{Unavailable{}});
    EXPECT_TRUE(unavailable_details(f.cache, f.registry, VirtualModel::Opus).empty());
}

TEST(SelectCandidates, ReplacementRestartsRotationAndDeletionKeepsTheCursor) {
    Fixture f;
    for (char c : std::string("ABCD")) f.add(c, {});
    f.bind(VirtualModel::Opus, SchedulingMode::RoundRobin, "ABC");
    auto pick = [&] {
        return f.letters(std::get<std::vector<std::string>>(
            select_candidates(f.cache, f.registry, VirtualModel::Opus, now)));
    };
    EXPECT_EQ(pick(), "BCA");
    EXPECT_EQ(pick(), "CAB");  // cursor 2

    // The list shrinks under the cursor: (2 + 1) mod 2 starts at position 1.
    f.cache.remove_subscription(f.id('C'));
    EXPECT_EQ(f.cache.get(VirtualModel::Opus).cursor, 2u);
    EXPECT_EQ(pick(), "BA");

    f.bind(VirtualModel::Opus, SchedulingMode::RoundRobin, "DAB");
    EXPECT_EQ(f.cache.get(VirtualModel::Opus).cursor, 0u);
    EXPECT_EQ(pick(), "ABD");
}

// Requests on four threads while the list is replaced under them: every
// answer is a whole rotation of the list it was taken from, and rotation
// still spreads the first choice over every subscription.
TEST(SelectCandidates, ConcurrentRequestsAndReplacementsEachSeeOneWholeRotation) {
    Fixture f;
    for (char c : std::string("ABCDE")) f.add(c, {});
    f.bind(VirtualModel::Opus, SchedulingMode::RoundRobin, "ABC");
    const auto rotations = [](std::string list) {
        std::set<std::string> out;
        for (std::size_t i = 0; i < list.size(); ++i) out.insert(list.substr(i) + list.substr(0, i));
        return out;
    };
    std::set<std::string> valid = rotations("ABC");
    valid.merge(rotations("ADE"));

    std::mutex mutex;
    std::map<char, int> firsts;
    std::vector<std::string> invalid;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const auto got = select_candidates(f.cache, f.registry, VirtualModel::Opus, now);
                // Letters are resolved without the fixture's map lock: compare ids directly.
                std::string letters;
                for (const auto& id : std::get<std::vector<std::string>>(got)) {
                    for (char c : std::string("ABCDE")) {
                        if (f.ids.at(c) == id) letters += c;
                    }
                }
                std::lock_guard lock(mutex);
                if (!valid.contains(letters)) invalid.push_back(letters);
                ++firsts[letters.front()];
            }
        });
    }
    std::thread replacer([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            f.cache.replace(VirtualModel::Opus, SchedulingMode::RoundRobin,
                            {f.ids.at('A'), f.ids.at(i % 2 ? 'D' : 'B'), f.ids.at(i % 2 ? 'E' : 'C')});
        }
    });
    for (auto& t : threads) t.join();
    stop = true;
    replacer.join();

    EXPECT_TRUE(invalid.empty()) << invalid.front();
    EXPECT_GT(firsts['A'], 0);
    EXPECT_GT(firsts['B'] + firsts['D'], 0);
    EXPECT_GT(firsts['C'] + firsts['E'], 0);
    EXPECT_LT(f.cache.cursor(VirtualModel::Opus), 3u);
}

// ------------------------------------------------------------ loading

using subscription::testing::Harness;

void seed(Harness& h, std::vector<std::string> statements) {
    h.sql([statements](SQLite::Database& db) {
        // Bindings here point at no subscription row on purpose.
        db.exec("PRAGMA foreign_keys=OFF");
        for (const auto& s : statements) db.exec(s);
        db.exec("PRAGMA foreign_keys=ON");
    });
}

TEST(LoadBindingCache, ReadsModesAndListsInPositionOrder) {
    Harness h;
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
    seed(h, {
                "UPDATE virtual_model_config SET mode = 'round_robin' WHERE virtual_model_name = 'model-sonnet'",
                "UPDATE virtual_model_config SET mode = 'Round_Robin' WHERE virtual_model_name = 'model-haiku'",
                "DELETE FROM virtual_model_config WHERE virtual_model_name = 'model-opus'",
                "INSERT INTO virtual_model_bindings VALUES ('model-sonnet', 7, '" + a + "')",
                "INSERT INTO virtual_model_bindings VALUES ('model-sonnet', 2, '" + b + "')",
                "INSERT INTO virtual_model_bindings VALUES ('model-sonnet', 5, '" + a + "')",
                // Other spellings of a UUID come back in the registry's form.
                "INSERT INTO virtual_model_bindings VALUES ('model-opus', 0, 'AAAAAAAA-0000-4000-8000-000000000001')",
                "INSERT INTO virtual_model_bindings VALUES ('model-opus', 1, 'bbbbbbbb000040008000000000000002')",
                "INSERT INTO virtual_model_bindings VALUES ('model-haiku', 0, '{" + b + "}')",
                "INSERT INTO virtual_model_bindings VALUES ('model-other', 0, '" + a + "')",
            });

    const auto cache = h.loop.run(load_binding_cache(*h.pool));
    const std::vector<VirtualModelBinding> expected = {
        {VirtualModel::Opus, SchedulingMode::Sequential, {a, b}, 0},
        {VirtualModel::Sonnet, SchedulingMode::RoundRobin, {b, a, a}, 0},
        {VirtualModel::Haiku, SchedulingMode::Sequential, {b}, 0},
        {VirtualModel::Fallback, SchedulingMode::Sequential, {}, 0},
    };
    EXPECT_EQ(cache->all(), expected);
}

TEST(LoadBindingCache, ANonUuidBindingFailsWithItsReason) {
    const struct {
        std::string stored;
        std::string detail;
    } cases[] = {
        {"not-a-uuid",
         "invalid uuid in binding: invalid length: expected 32 hex digits or 36 characters, found 10"},
        {"", "invalid uuid in binding: invalid length: expected 32 hex digits or 36 characters, found 0"},
        {"aaaaaaaa-0000-4000-8000-00000000000g",
         "invalid uuid in binding: invalid character: expected [0-9a-fA-F], found `g` at 36"},
        {"aaaaaaaa00000-4000-8000-000000000001",
         "invalid uuid in binding: invalid character: expected `-`, found `0` at 9"},
        {"{aaaaaaaa-0000-4000-8000-00000000000x}",
         "invalid uuid in binding: invalid character: expected [0-9a-fA-F], found `x` at 37"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Harness h;
        // A valid list before it must not rescue the load.
        seed(h, {"INSERT INTO virtual_model_bindings VALUES ('model-opus', 0, "
                 "'aaaaaaaa-0000-4000-8000-000000000001')",
                 "INSERT INTO virtual_model_bindings VALUES ('model-haiku', 3, '" + c.stored + "')"});
        try {
            h.loop.run(load_binding_cache(*h.pool));
            ADD_FAILURE() << "load succeeded";
        } catch (const core::AppError& e) {
            EXPECT_EQ(e.kind(), core::AppError::Kind::Internal);
            EXPECT_EQ(e.detail(), c.detail);
        }
    }
}

}  // namespace
}  // namespace tessary::virtual_model
