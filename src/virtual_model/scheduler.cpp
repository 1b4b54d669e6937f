#include "virtual_model/scheduler.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"

#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace tessary::virtual_model {

namespace {

std::size_t index(VirtualModel vm) { return static_cast<std::size_t>(vm); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// A UUID in any of its usual spellings (hyphenated, 32 digits, braced,
// urn:uuid:), as the canonical lowercase hyphenated text the registry keys
// use; on failure, why.
std::variant<std::string, std::string> parse_uuid(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    if (body.starts_with("urn:uuid:")) {
        offset = 9;
    } else if (body.starts_with("{") && body.ends_with("}") && body.size() >= 2) {
        offset = 1;
        body.remove_suffix(1);
    }
    body.remove_prefix(offset);

    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        return std::variant<std::string, std::string>{
            std::in_place_index<1>,
            fmt::format("invalid length: expected 32 hex digits or 36 characters, found {}", body.size())};
    }
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        const bool group_end = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (group_end && c == '-') continue;
        if (group_end || !is_hex(c)) {
            const std::string_view expected = group_end ? "`-`" : "[0-9a-fA-F]";
            return std::variant<std::string, std::string>{
                std::in_place_index<1>,
                fmt::format("invalid character: expected {}, found `{}` at {}", expected, c, i + offset + 1)};
        }
        digits += lower(c);
    }
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += digits[i];
    }
    return std::variant<std::string, std::string>{std::in_place_index<0>, std::move(out)};
}

}  // namespace

std::string_view name(VirtualModel vm) {
    switch (vm) {
    case VirtualModel::Opus: return "model-opus";
    case VirtualModel::Sonnet: return "model-sonnet";
    case VirtualModel::Haiku: return "model-haiku";
    case VirtualModel::Fallback: return "model-fallback";
    }
    return "model-fallback";
}

std::optional<VirtualModel> parse_virtual_model(std::string_view text) {
    for (VirtualModel vm : all_virtual_models) {
        if (name(vm) == text) return vm;
    }
    return std::nullopt;
}

std::string_view name(SchedulingMode mode) {
    return mode == SchedulingMode::RoundRobin ? "round_robin" : "sequential";
}

SchedulingMode parse_mode(std::string_view text) {
    return text == "round_robin" ? SchedulingMode::RoundRobin : SchedulingMode::Sequential;
}

// ---------------------------------------------------------------- cache

BindingCache::BindingCache() {
    for (VirtualModel vm : all_virtual_models) entries_[index(vm)].virtual_model = vm;
}

BindingCache::BindingCache(std::vector<VirtualModelBinding> bindings) : BindingCache() {
    for (auto& b : bindings) entries_[index(b.virtual_model)] = std::move(b);
}

VirtualModelBinding BindingCache::get(VirtualModel vm) const {
    std::shared_lock lock(mutex_);
    return entries_[index(vm)];
}

std::vector<VirtualModelBinding> BindingCache::all() const {
    std::shared_lock lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::vector<subscription::BindingList> BindingCache::lists() const {
    std::shared_lock lock(mutex_);
    std::vector<subscription::BindingList> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back({std::string(name(e.virtual_model)), e.subscription_ids});
    return out;
}

void BindingCache::replace(VirtualModel vm, SchedulingMode mode, std::vector<std::string> subscription_ids) {
    std::unique_lock lock(mutex_);
    auto& e = entries_[index(vm)];
    e.mode = mode;
    e.subscription_ids = std::move(subscription_ids);
    e.cursor = 0;
}

void BindingCache::remove_subscription(std::string_view id) {
    std::unique_lock lock(mutex_);
    for (auto& e : entries_) std::erase(e.subscription_ids, id);
}

void BindingCache::set_cursor(VirtualModel vm, std::size_t cursor) {
    std::unique_lock lock(mutex_);
    entries_[index(vm)].cursor = cursor;
}

// ---------------------------------------------------------------- loading

std::vector<VirtualModelBinding> load_bindings(SQLite::Database& db) {
    std::vector<VirtualModelBinding> out;
    out.reserve(all_virtual_models.size());
    for (VirtualModel vm : all_virtual_models) {
        const std::string vm_name(name(vm));
        VirtualModelBinding b;
        b.virtual_model = vm;

        auto& mode = db::prepared(db, "SELECT mode FROM virtual_model_config WHERE virtual_model_name = ?");
        mode.bind(1, vm_name);
        if (mode.executeStep() && !mode.getColumn(0).isNull()) b.mode = parse_mode(mode.getColumn(0).getString());

        auto& ids = db::prepared(
            db, "SELECT subscription_id FROM virtual_model_bindings WHERE virtual_model_name = ? ORDER BY position ASC");
        ids.bind(1, vm_name);
        while (ids.executeStep()) {
            auto parsed = parse_uuid(ids.getColumn(0).getString());
            if (parsed.index() == 1) throw core::AppError::internal("invalid uuid in binding: " + std::get<1>(parsed));
            b.subscription_ids.push_back(std::move(std::get<0>(parsed)));
        }
        out.push_back(std::move(b));
    }
    return out;
}

boost::asio::awaitable<std::shared_ptr<BindingCache>> load_binding_cache(db::Pool& pool) {
    auto bindings = co_await pool.run([](SQLite::Database& db) { return load_bindings(db); });
    co_return std::make_shared<BindingCache>(std::move(bindings));
}

// ---------------------------------------------------------------- scheduling

Resolution resolve_virtual_model(std::string_view requested) {
    std::string_view bare = requested;
    if (bare.starts_with("anthropic/")) bare.remove_prefix(10);
    const auto vm = parse_virtual_model(bare).value_or(VirtualModel::Fallback);
    return {vm, vm == VirtualModel::Fallback};
}

std::string upstream_model(const Resolution& resolution, std::string_view requested,
                           const subscription::ModelSlots& slots) {
    if (resolution.pass_through) return std::string(requested);
    switch (resolution.virtual_model) {
    case VirtualModel::Opus: return slots.opus;
    case VirtualModel::Sonnet: return slots.sonnet;
    case VirtualModel::Haiku: return slots.haiku;
    case VirtualModel::Fallback: break;
    }
    return std::string(requested);
}

Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm, std::int64_t now_ms) {
    const VirtualModelBinding binding = cache.get(vm);
    const std::size_t n = binding.subscription_ids.size();
    if (n == 0) return Unavailable{};

    // Resolve every handle before looking at any record, so one request
    // judges all of them against the same registry contents.
    std::vector<subscription::SubscriptionPtr> handles;
    handles.reserve(n);
    for (const auto& id : binding.subscription_ids) handles.push_back(registry.get(id));

    const std::size_t start = binding.mode == SchedulingMode::RoundRobin ? (binding.cursor + 1) % n : 0;
    std::vector<std::string> candidates;
    std::optional<std::size_t> first;
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t pos = (start + step) % n;
        const auto& handle = handles[pos];
        if (!handle) continue;
        const bool usable = handle->read([now_ms](const subscription::Subscription& s) {
            return s.enabled && s.state == subscription::HealthState::Healthy &&
                   (!s.cooldown_until || *s.cooldown_until <= now_ms);
        });
        if (!usable) continue;
        if (!first) first = pos;
        candidates.push_back(binding.subscription_ids[pos]);
    }

    if (!first) return Unavailable{unavailable_details(cache, registry, vm)};
    cache.set_cursor(vm, *first);
    return candidates;
}

Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm) {
    return select_candidates(cache, registry, vm, core::now_unix_ms());
}

std::vector<std::string> unavailable_details(const BindingCache& cache,
                                             const subscription::SubscriptionRegistry& registry, VirtualModel vm) {
    const VirtualModelBinding binding = cache.get(vm);
    std::vector<std::string> lines;
    for (const auto& id : binding.subscription_ids) {
        const auto handle = registry.get(id);
        if (!handle) continue;
        lines.push_back(handle->read([](const subscription::Subscription& s) {
            return fmt::format("- {}: {}", s.display_name, subscription::log_name(s.state));
        }));
    }
    return lines;
}

}  // namespace tessary::virtual_model
