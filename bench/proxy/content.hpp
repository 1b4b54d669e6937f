// What the proxy benchmark sends and expects: request bodies, the mock's
// answers and event streams, in the exact bytes both sides compare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr std::string_view client_model = "model-opus";
inline constexpr std::string_view upstream_model = "glm-4.6";
// The model bound to the ChatGPT subscription.
inline constexpr std::string_view chatgpt_model = "model-sonnet";
inline constexpr int stream_events = 200;
// A message text starting with this asks the mock for the short stream, sent
// whole at once.
inline constexpr std::string_view short_stream_marker = "short-stream";

// The paced Messages stream of about 200 events.
std::vector<std::string> sse_events(std::string_view model);
// A complete Messages stream of 8 events.
std::vector<std::string> short_sse_events(std::string_view model);
// The paced stream as the ChatGPT backend sends it (Responses events).
std::vector<std::string> responses_events();
// What a client of the ChatGPT subscription must receive.
bool is_translated_answer(std::string_view body);

std::string joined(const std::vector<std::string>& parts);

// About 1 KB, as a short answer is; compact, keys in ascending order.
std::string answer_json(std::string_view model);
inline constexpr std::string_view oauth_token_json = R"({"access_token":"at-bench","expires_in":86400})";

// A Messages request whose body is about `bytes` long; its text starts with
// `text_start`.
std::string request_body(std::size_t bytes, bool stream, std::string_view model = client_model,
                         std::string_view text_start = "");

// The model the request asked for ("unknown" if none): the proxy writes
// compact JSON, and the benchmark's own bodies are compact too.
std::string requested_model(std::string_view body);
bool asks_for_stream(std::string_view body);
bool asks_for_short_stream(std::string_view body);

}  // namespace bench
