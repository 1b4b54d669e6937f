// Why a model listing failed, as the operator is shown it.
#pragma once

#include "subscription/record.hpp"

#include <string>
#include <variant>
#include <vector>

namespace tessary::subscription {

struct ListingError {
    enum class Kind { Network, Status, InvalidResponse, App };
    Kind kind;
    std::string detail;  // the client error, the status number, or the message

    static ListingError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static ListingError status(unsigned code) { return {Kind::Status, std::to_string(code)}; }
    static ListingError invalid_response(std::string message) { return {Kind::InvalidResponse, std::move(message)}; }
    static ListingError app(std::string text) { return {Kind::App, std::move(text)}; }

    std::string text() const {
        switch (kind) {
        case Kind::Network: return "network: " + detail;
        case Kind::Status: return "http " + detail;
        case Kind::InvalidResponse: return "invalid response: " + detail;
        case Kind::App: return "app error: " + detail;
        }
        return detail;
    }
};

// A model listing: the models in the provider's order with the time they
// were fetched, or why there are none.
using ModelListing = std::variant<ModelCache, ListingError>;

}  // namespace tessary::subscription
