#include "core/error.hpp"

#include "core/json.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <system_error>

namespace tessary::core {
namespace {

struct VariantInfo {
    std::string_view code;
    unsigned status;
    std::string_view prefix;
    std::string_view suffix;
};

VariantInfo info_of(AppError::Kind kind) {
    using K = AppError::Kind;
    switch (kind) {
    case K::Database: return {"database", 500, "sqlite 错误: ", ""};
    case K::Io: return {"io", 500, "IO 错误: ", ""};
    case K::Yaml: return {"yaml", 500, "YAML 解析错误: ", ""};
    case K::Json: return {"json", 500, "JSON 错误: ", ""};
    case K::Network: return {"network", 500, "http 错误: ", ""};
    case K::ProviderNotFound: return {"provider_not_found", 404, "未找到 provider: ", ""};
    case K::EndpointNotFound: return {"endpoint_not_found", 404, "未找到 endpoint: ", ""};
    case K::SubscriptionNotFound: return {"subscription_not_found", 404, "未找到订阅: ", ""};
    case K::NoHealthySubscription: return {"no_healthy_subscription", 409, "虚拟模型 '", "' 未绑定任何订阅"};
    case K::UnknownVirtualModel: return {"unknown_virtual_model", 400, "未知虚拟模型: ", ""};
    case K::BadRequest: return {"bad_request", 400, "请求内容错误: ", ""};
    case K::Internal: return {"internal", 500, "内部错误: ", ""};
    case K::NotImplemented: return {"not_implemented", 501, "", ""};
    }
    return {"internal", 500, "内部错误: ", ""};
}

void collect_chain(const std::exception& e, std::vector<std::string>& out) {
    out.emplace_back(e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect_chain(inner, out);
    } catch (...) {
        out.emplace_back("unknown error");
    }
}

}  // namespace

AppError::AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
    const auto info = info_of(kind_);
    message_.reserve(info.prefix.size() + detail_.size() + info.suffix.size());
    message_.append(info.prefix).append(detail_).append(info.suffix);
}

std::string_view AppError::code() const noexcept { return info_of(kind_).code; }

unsigned AppError::status() const noexcept { return info_of(kind_).status; }

AppError to_app_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e;
    } catch (const json::SyntaxError& e) {
        return AppError::json(e.what());
    } catch (const json::RecordError& e) {
        return AppError::json(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return AppError::io(e.what());
    } catch (const std::system_error& e) {
        return AppError::io(e.what());
    } catch (const std::exception& e) {
        return AppError::internal(e.what());
    } catch (...) {
        return AppError::internal("unknown error");
    }
}

std::string app_error_body(const AppError& error) {
    boost::json::object inner;
    inner["code"] = error.code();
    inner["message"] = error.message();
    boost::json::object body;
    body["error"] = std::move(inner);
    return json::record_to_string(body);
}

boost::json::value anthropic_error_body(std::string_view error_type, std::string_view message) {
    boost::json::object inner;
    inner["type"] = error_type;
    inner["message"] = message;
    boost::json::object body;
    body["type"] = "error";
    body["error"] = std::move(inner);
    return body;
}

std::vector<std::string> error_chain(const std::exception& error) {
    std::vector<std::string> chain;
    collect_chain(error, chain);
    return chain;
}

std::string format_start_failure(const std::exception& error) {
    const auto chain = error_chain(error);
    std::string out = "tessary failed to start: " + chain.front() + "\n";
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        if (chain.size() == 2) {
            out += "    " + chain[1] + "\n";
        } else {
            for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain[i]);
        }
    }
    return out;
}

}  // namespace tessary::core
