// The shared subscription records and the registry that maps ids to them.
#pragma once

#include "core/async_mutex.hpp"
#include "core/text.hpp"
#include "subscription/record.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

namespace tessary::subscription {

// One shared record. Fields sit behind a std::shared_mutex for short
// sections; changes that must stay ordered with a database write (the
// full-row update, health transitions) first take the writer lock, an async
// mutex that may be held across I/O. Readers never wait on I/O.
class SharedSubscription {
public:
    SharedSubscription(const boost::asio::any_io_executor& ex, Subscription record)
        : record_(std::move(record)), writer_(ex) {}

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const Subscription&>(record_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(record_);
    }
    Subscription snapshot() const {
        return read([](const Subscription& s) { return s; });
    }

    boost::asio::awaitable<core::AsyncMutex::Guard> lock_writer() { return writer_.lock(); }

private:
    mutable std::shared_mutex mutex_;
    Subscription record_;
    core::AsyncMutex writer_;
};

using SubscriptionPtr = std::shared_ptr<SharedSubscription>;

// Subscription id -> shared record. Lock order: the map first, then a record.
class SubscriptionRegistry {
public:
    explicit SubscriptionRegistry(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}

    // nullptr when the id is unknown.
    SubscriptionPtr get(std::string_view id) const;
    // Replaces an entry with the same id.
    SubscriptionPtr insert(Subscription record);
    void remove(std::string_view id);
    std::size_t size() const;

    // Calls f(const Subscription&) for every record under the map's read
    // lock and each record's read lock, in the map's iteration order.
    template <class F>
    void for_each(F&& f) const {
        std::shared_lock lock(mutex_);
        for (const auto& [id, record] : map_) record->read(f);
    }

private:
    boost::asio::any_io_executor executor_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, SubscriptionPtr, core::StringHash, std::equal_to<>> map_;
};

}  // namespace tessary::subscription
