// The one application error, and the Anthropic error envelope of the proxy routes.
#pragma once

#include <boost/json/value.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::core {

// Thrown by handlers and storage code; the router renders it as
// {"error":{"code","message"}} with the variant's status.
class AppError : public std::exception {
public:
    enum class Kind {
        Database,
        Io,
        Yaml,
        Json,
        Network,
        ProviderNotFound,
        EndpointNotFound,
        SubscriptionNotFound,
        NoHealthySubscription,
        UnknownVirtualModel,
        BadRequest,
        Internal,
        NotImplemented,
    };

    AppError(Kind kind, std::string detail);

    static AppError database(std::string cause) { return {Kind::Database, std::move(cause)}; }
    static AppError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static AppError yaml(std::string cause) { return {Kind::Yaml, std::move(cause)}; }
    static AppError json(std::string cause) { return {Kind::Json, std::move(cause)}; }
    static AppError network(std::string cause) { return {Kind::Network, std::move(cause)}; }
    static AppError provider_not_found(std::string id) { return {Kind::ProviderNotFound, std::move(id)}; }
    static AppError endpoint_not_found(std::string id) { return {Kind::EndpointNotFound, std::move(id)}; }
    static AppError subscription_not_found(std::string id) {
        return {Kind::SubscriptionNotFound, std::move(id)};
    }
    static AppError no_healthy_subscription(std::string model) {
        return {Kind::NoHealthySubscription, std::move(model)};
    }
    static AppError unknown_virtual_model(std::string name) {
        return {Kind::UnknownVirtualModel, std::move(name)};
    }
    static AppError bad_request(std::string what) { return {Kind::BadRequest, std::move(what)}; }
    static AppError internal(std::string what) { return {Kind::Internal, std::move(what)}; }
    // A route that exists but whose handler has not landed yet.
    static AppError not_implemented() { return {Kind::NotImplemented, "not implemented yet"}; }

    Kind kind() const noexcept { return kind_; }
    // The payload: the underlying error's text for variants Database..Network, else the string.
    const std::string& detail() const noexcept { return detail_; }
    std::string_view code() const noexcept;
    unsigned status() const noexcept;
    // The formatted message, e.g. "未找到订阅: <id>".
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string message_;
};

// Converts whatever is in flight into an AppError: an AppError stays as it is,
// filesystem and system errors become Io, anything else Internal.
AppError to_app_error(std::exception_ptr error);

// {"error":{"code":..,"message":..}} for an AppError.
std::string app_error_body(const AppError& error);

// The Anthropic envelope {"error":{"message":..,"type":..},"type":"error"}.
boost::json::value anthropic_error_body(std::string_view error_type, std::string_view message);

// A startup failure with its cause chain: the message first, then each cause.
// Built from nested exceptions (std::throw_with_nested) by the entry point.
std::vector<std::string> error_chain(const std::exception& error);

// "tessary failed to start: <msg>\n\nCaused by:\n    <cause>..." as printed on standard error.
std::string format_start_failure(const std::exception& error);

}  // namespace tessary::core
