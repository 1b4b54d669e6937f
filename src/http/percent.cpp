#include "http/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tessary::http {
namespace {

namespace urls = boost::urls;

// What browsers leave alone in a form: '~' is escaped, '*' is not.
constexpr urls::grammar::lut_chars form_chars = urls::unreserved_chars - '~' + '*';

const urls::encoding_opts space_as_plus{true};

bool is_escape_at(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && urls::grammar::hexdig_value(text[i + 1]) >= 0 &&
           urls::grammar::hexdig_value(text[i + 2]) >= 0;
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
    static constexpr urls::grammar::lut_chars component_chars = urls::unreserved_chars + '/';
    return urls::encode(text, component_chars);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        urls::encode(key, form_chars, space_as_plus, urls::string_token::append_to(out));
        out += '=';
        urls::encode(value, form_chars, space_as_plus, urls::string_token::append_to(out));
    }
    return out;
}

std::optional<std::string> form_decode_component(std::string_view text) {
    const auto encoded = urls::make_pct_string_view(text);
    if (!encoded) return std::nullopt;
    return encoded->decode(space_as_plus);
}

std::string percent_decode_segment(std::string_view segment) {
    if (const auto encoded = urls::make_pct_string_view(segment)) return encoded->decode();
    // Boost.URL refuses the whole text over one bad escape; a path keeps that
    // escape as written, so its '%' is escaped before decoding.
    std::string repaired;
    repaired.reserve(segment.size() + 8);
    for (std::size_t i = 0; i < segment.size(); ++i) {
        repaired += segment[i];
        if (segment[i] == '%' && !is_escape_at(segment, i)) repaired += "25";
    }
    return urls::pct_string_view(repaired).decode();
}

}  // namespace tessary::http
