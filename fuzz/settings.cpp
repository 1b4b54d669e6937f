// settings.json as the loader reads it: any text is a Settings or a
// SyntaxError/RecordError, and what the saver writes reads back the same.
#include "core/json.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    settings::Settings parsed;
    try {
        parsed = settings::parse(text);
    } catch (const core::json::SyntaxError&) {
        return 0;
    } catch (const core::json::RecordError&) {
        return 0;
    }
    fuzz::check(settings::parse(settings::to_file_text(parsed)) == parsed);
    return 0;
}
