// The built-in provider catalogue: upstream services a subscription can be
// created from, read once at startup from the embedded YAML documents and
// shared read-only afterwards.
#pragma once

#include "core/embedded.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::embedded {
// Generated at build time from src/provider/providers/*.yaml, sorted by file name.
const std::vector<core::EmbeddedFile>& provider_documents();
}  // namespace tessary::embedded

namespace tessary::provider {

enum class Compatibility { Verified, Partial, Untested };
enum class AuthType { ApiKey, ChatgptOauth };
enum class HeaderFormat { Bearer, Raw };

// The words used in the documents, the database and the management API.
std::string_view to_string(Compatibility value);
std::string_view to_string(AuthType value);
std::string_view to_string(HeaderFormat value);

struct ProviderEndpoint {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    std::string base_url;       // scheme, host, optional base path; no trailing slash
    std::string messages_path;  // appended to base_url
    std::optional<std::string> region;
    std::optional<std::string> billing;
};

struct Auth {
    AuthType type = AuthType::ApiKey;
    std::string header_name;
    HeaderFormat header_format = HeaderFormat::Bearer;
};

struct ModelDiscovery {
    bool enabled = true;
    std::optional<std::string> url;  // absolute list URL; wins over base_url + path
    std::string path = "/v1/models";
    std::uint32_t cache_ttl_hours = 24;
    std::vector<std::string> example_models;

    bool operator==(const ModelDiscovery&) const = default;
};

// {"enabled","path","url"(null when absent),"cache_ttl_hours","example_models"},
// as stored with each subscription.
boost::json::value to_json(const ModelDiscovery& discovery);
// Missing members take the defaults above. Throws core::json::RecordError.
ModelDiscovery model_discovery_from_json(const boost::json::value& v);

struct Provider {
    std::string id;
    std::string display_name;
    std::optional<std::string> icon;
    std::optional<std::string> description;
    std::optional<std::string> homepage;
    std::optional<std::string> docs_url;
    std::optional<std::string> api_key_url;
    Compatibility compatibility = Compatibility::Untested;
    std::optional<std::string> compatibility_notes;  // an empty text reads as absent
    std::vector<ProviderEndpoint> endpoints;
    std::optional<std::string> default_endpoint;  // taken as written, may name nothing
    Auth auth;
    std::map<std::string, std::string> required_headers;
    std::vector<std::string> forward_headers;
    ModelDiscovery model_discovery;

    const ProviderEndpoint* find_endpoint(std::string_view endpoint_id) const;
};

// Provider id -> provider; fixed after startup.
using Catalogue = std::map<std::string, Provider, std::less<>>;

// Two documents declare the same provider id: startup cannot go on.
class DuplicateProviderId : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one provider document. Throws core::AppError (Yaml for text that is
// not YAML, Json for a tree that is not JSON-shaped or not a valid provider).
Provider parse_provider(std::string_view yaml_text);

// Loads the documents in the given order. A document that does not read as a
// provider is logged and skipped; a repeated id throws DuplicateProviderId.
Catalogue load_catalogue(const std::vector<core::EmbeddedFile>& documents);

// The embedded documents in the catalogue's fixed order.
std::vector<core::EmbeddedFile> builtin_documents();
Catalogue builtin_catalogue();

}  // namespace tessary::provider
