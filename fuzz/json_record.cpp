// The strict record parser and the request-body extraction built on it: any
// text either parses or is refused with the documented errors, a parsed value
// survives its writers unchanged, and the typed readers refuse with
// RecordError only.
#include "core/json.hpp"
#include "http/extract.hpp"
#include "support.hpp"

#include <boost/json/array.hpp>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace tessary;
using fuzz::check;
namespace json = core::json;

// What a writer produced reads back as the same value.
void check_round_trip(const boost::json::value& value) {
    check(json::parse_record(json::to_string(value)) == value);
    check(json::parse_record(json::record_to_string(value)) == value);
    check(json::parse_record(json::to_pretty_string(value)) == value);
}

template <class T>
void try_read(const json::Record& record, std::string_view key) {
    try {
        (void)record.get<T>(key);
        (void)record.get_nullable<T>(key);
        (void)record.require<T>(key);
    } catch (const json::RecordError&) {
    }
}

void read_every_member(const boost::json::value& value) {
    if (!value.is_object()) return;
    const json::Record record(value);
    for (const auto& member : value.get_object()) {
        const std::string_view key = member.key();
        try_read<bool>(record, key);
        try_read<std::string>(record, key);
        try_read<std::uint16_t>(record, key);
        try_read<std::uint32_t>(record, key);
        try_read<std::uint64_t>(record, key);
        try_read<std::int64_t>(record, key);
        try_read<double>(record, key);
        try_read<boost::json::object>(record, key);
        try_read<boost::json::array>(record, key);
    }
}

// The request-body path: refusals are Rejections, never anything else.
void extract_body(std::string content_type, std::string body) {
    http::Request request;
    request.method = http::Method::Post;
    request.headers.add("content-type", std::move(content_type));
    request.body = std::move(body);
    try {
        (void)http::json_record(request, [](const json::Record& r) { return r.get<std::string>("name"); });
    } catch (const http::Rejection&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool json_type = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();
    extract_body(json_type ? "application/json; charset=utf-8" : "text/plain", text);

    boost::json::value value;
    try {
        value = json::parse_record(text);
    } catch (const json::SyntaxError&) {
        return 0;
    } catch (const json::RecordError&) {
        // A member given twice, seen before the end of the text is: the
        // free-form parse keeps the last one, or finds the text not JSON.
        try {
            value = json::parse(text);
        } catch (const json::SyntaxError&) {
            return 0;
        }
    }
    check_round_trip(value);
    read_every_member(value);
    auto sorted = value;
    json::sort_keys(sorted);
    check(sorted == value);  // object equality ignores member order
    return 0;
}
