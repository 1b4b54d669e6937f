// A provider document: any text is a Provider or an AppError (yaml or json
// kind), and the model discovery part survives its JSON form unchanged.
#include "core/error.hpp"
#include "core/json.hpp"
#include "provider/catalogue.hpp"
#include "support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    provider::Provider parsed;
    try {
        parsed = provider::parse_provider(text);
    } catch (const core::AppError&) {
        return 0;
    }
    const auto& discovery = parsed.model_discovery;
    fuzz::check(provider::model_discovery_from_json(provider::to_json(discovery)) == discovery);
    if (parsed.default_endpoint) (void)parsed.find_endpoint(*parsed.default_endpoint);
    return 0;
}
