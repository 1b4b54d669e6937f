/*
 * Answers GET and HEAD requests from one directory tree. serve runs locate through
 * core::run_blocking, which yields an open file, a redirect or nothing; file_response then turns
 * an open file into a 304, 416, 206 or 200, or a 500 when a short body cannot be read. Bodies up
 * to 64 KiB are read before the response is returned, longer ones by a detached stream_file that
 * shares ownership of the OpenFile. Size and modification time are taken once, at opening, so the
 * ranges and headers of one response work from the same figures.
 */
#include "http/static_files.hpp"

#include "core/blocking.hpp"
#include "core/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::sys_seconds;

constexpr std::size_t chunk_size = 64 * 1024;
// Bodies up to this size are read in one go into the response.
constexpr std::uint64_t whole_read_limit = 64 * 1024;

// Indexed by weekday::c_encoding(), which counts from Sunday as 0, so the order must stay.
constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An open regular file, closed with its last reference.
class OpenFile {
public:
    OpenFile(int fd, std::string name, std::uint64_t size, sys_seconds modified)
        : fd_(fd), name_(std::move(name)), size_(size), modified_(modified) {}
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Blocking. Exactly `length` bytes from `offset`; none on a read error or
    // a file that shrank since it was opened.
    std::optional<std::string> read(std::uint64_t offset, std::size_t length) const {
        std::string out(length, '\0');
        std::size_t done = 0;
        // pread may return fewer bytes than asked, so it is called until the buffer is full. A
        // `length` of 0 skips the loop and gives an empty string, not none. The explicit offset
        // leaves the descriptor's own position alone, so reads of one OpenFile do not disturb each
        // other.
        while (done < length) {
            const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    // The name the request reached it by (a link's own name, not its target's).
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    sys_seconds modified() const { return modified_; }

private:
    int fd_;
    std::string name_;
    std::uint64_t size_;
    sys_seconds modified_;
};

// Compares whole path components, not characters: with base "/srv/dist", "/srv/dist/a.js" is
// inside and "/srv/dist2/a.js" is not, because "dist" and "dist2" differ. The base itself counts
// as inside. Both paths must be canonical, or a ".." further along would go unnoticed.
bool is_within(const fs::path& base, const fs::path& path) {
    return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

// Blocking. Opens `path` when it is a regular file whose real location
// (links resolved) is inside `base`, itself a canonical path.
std::shared_ptr<OpenFile> open_inside(const fs::path& base, const fs::path& path) {
    std::error_code ec;
    // Fails for a name that does not exist and for a dangling link, so both end as null.
    const auto real = fs::canonical(path, ec);
    if (ec || !is_within(base, real)) return nullptr;
    // O_NOFOLLOW: a link swapped in after the check is refused, not followed.
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Asked of the descriptor rather than the path, so type, size and time belong to the file that
    // was opened, even if the name now leads elsewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The name comes from `path`, so the content type follows the requested name. The time drops
    // its fraction, since HTTP dates carry whole seconds; with it kept, a file could look newer
    // than the date the client was given for it.
    return std::make_shared<OpenFile>(fd, path.filename().string(), static_cast<std::uint64_t>(st.st_size),
                                      sys_seconds{std::chrono::seconds{st.st_mtim.tv_sec}});
}

struct Located {
    enum Kind { File, Redirect, Missing } kind = Missing;
    std::shared_ptr<OpenFile> file;
};

// Blocking. What the request path names, the application's index.html
// standing in for anything that is not there.
Located locate(const fs::path& root, std::string_view raw_path) {
    std::error_code ec;
    // Resolved on each request, so a directory that is created or relinked later is picked up;
    // is_within also needs it canonical.
    const auto base = fs::canonical(root, ec);
    if (ec) return {};
    // A path that is refused here, such as "/../x", is no error: it falls through to the
    // index.html at the end.
    if (const auto relative = detail::relative_request_path(raw_path)) {
        const auto path = base / *relative;
        const bool slash = raw_path.ends_with('/');
        const auto real = fs::canonical(path, ec);
        // Checked before the directory test, so a link to a directory outside the root gets
        // index.html and not a redirect that would tell it exists.
        if (!ec && is_within(base, real)) {
            if (fs::is_directory(real, ec)) {
                // Relative links in the page depend on the slash: "style.css" seen from "/docs" is
                // "/style.css", from "/docs/" it is "/docs/style.css".
                if (!slash) return {Located::Redirect, nullptr};
                if (auto index = open_inside(base, path / "index.html")) return {Located::File, std::move(index)};
            } else if (!slash) {
                if (auto file = open_inside(base, path)) return {Located::File, std::move(file)};
            }
        }
    }
    // Reached also by a directory without an index.html of its own, and by a file name with a
    // trailing slash such as "/app.js/".
    if (auto index = open_inside(base, base / "index.html")) return {Located::File, std::move(index)};
    return {};
}

Response method_not_allowed() {
    Response r = Response::empty(status::method_not_allowed);
    r.headers.set("allow", "GET,HEAD");
    return r;
}

Response redirect_to_directory(const Request& request) {
    // One leading slash only: "//host/" would be read as another site.
    std::string_view path = request.path();
    // For a path of slashes alone find_first_not_of gives npos, and min turns that into the whole
    // length, leaving an empty path.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    std::string location = "/" + std::string(path) + "/";
    if (request.target.find('?') != std::string::npos) location.append("?").append(request.query());
    Response r = Response::empty(status::temporary_redirect);
    r.headers.set("location", std::move(location));
    return r;
}

std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// If-Modified-Since counts only without If-None-Match, which takes
// precedence; these answers carry no entity tag for it to match.
bool not_modified(const Request& request, sys_seconds modified) {
    if (request.headers.contains("if-none-match")) return false;
    const auto since = request.headers.get("if-modified-since");
    if (!since) return false;
    const auto date = detail::parse_http_date(core::trim(*since));
    // Equal counts as unchanged, because a client normally sends back the very Last-Modified it
    // was given. An unreadable date is ignored and the file is sent.
    return date && modified <= *date;
}

Response with_headers(unsigned status, Headers headers) {
    Response r = Response::empty(status);
    r.headers = std::move(headers);
    return r;
}

// Feeds the body chunk by chunk. Leaving early (client gone, read error)
// drops the writer unfinished, which cuts the body.
asio::awaitable<void> stream_file(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length,
                                  BodyWriter writer) {
    try {
        while (length > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk_size));
            // Captured by value: the read keeps the file open by its own reference, and `offset`
            // changes after it.
            auto read = [file, offset, n] { return file->read(offset, n); };
            std::optional<std::string> chunk = co_await core::run_blocking(std::move(read));
            if (!chunk) co_return;
            if (!co_await writer.write(std::move(*chunk))) co_return;
            offset += n;
            length -= n;
        }
        co_await writer.finish();
    } catch (const std::exception&) {
        // The unfinished writer already tells the client; nothing to add.
    }
}

// If-Range is not supported: a range is served whatever validator comes with it.
asio::awaitable<Response> file_response(const Request& request, const std::shared_ptr<OpenFile>& file) {
    const std::uint64_t size = file->size();
    Headers headers;
    headers.set("content-type", std::string(detail::mime_type(extension_of(file->name()))));
    headers.set("last-modified", detail::format_http_date(file->modified()));
    headers.set("accept-ranges", "bytes");
    // Decided before the range, so a file the client already has is answered with 304 even when it
    // asked for part of it.
    if (not_modified(request, file->modified())) co_return with_headers(304, std::move(headers));

    detail::RangeAnswer range;
    if (const auto header = request.headers.get("range")) range = detail::parse_range(*header, size);
    if (range.kind == detail::RangeAnswer::Unsatisfiable) {
        headers.set("content-range", fmt::format("bytes */{}", size));
        co_return with_headers(416, std::move(headers));
    }
    unsigned code = status::ok;
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    if (range.kind == detail::RangeAnswer::Partial) {
        code = 206;
        offset = range.first;
        // Both ends are inclusive, hence the 1: "bytes=900-" of 1000 bytes gives 900 to 999, a
        // length of 100.
        length = range.last - range.first + 1;
        headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    }

    const bool head = request.method == Method::Head;
    // HEAD takes the streaming path at any size: there stream_length states the length without a
    // read.
    if (!head && length <= whole_read_limit) {
        auto read = [file, offset, length] { return file->read(offset, static_cast<std::size_t>(length)); };
        std::optional<std::string> body = co_await core::run_blocking(std::move(read));
        // Nothing has been sent yet, so a failed read can still become a 500; stream_file can only
        // cut the body short.
        if (!body) co_return Response::empty(status::internal_server_error);
        Response r = with_headers(code, std::move(headers));
        r.body = std::move(*body);
        co_return r;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto [response, writer] = Response::streaming(code, executor);
    response.headers = std::move(headers);
    response.stream_length = length;
    // HEAD: the server writes the head alone and drops the stream.
    if (!head) asio::co_spawn(executor, stream_file(file, offset, length, std::move(writer)), asio::detached);
    co_return std::move(response);
}

asio::awaitable<Response> serve(std::shared_ptr<const fs::path> root, Request& request) {
    if (request.method != Method::Get && request.method != Method::Head) co_return method_not_allowed();
    auto lookup = [root, path = std::string(request.path())] { return locate(*root, path); };
    Located found = co_await core::run_blocking(std::move(lookup));
    switch (found.kind) {
    case Located::File: co_return co_await file_response(request, found.file);
    case Located::Redirect: co_return redirect_to_directory(request);
    case Located::Missing: break;
    }
    co_return Response::empty(status::not_found);
}

// Digits only; a value too large for 64 bits saturates (it is then past any
// file's end, or covers all of it).
std::optional<std::uint64_t> parse_position(std::string_view text) {
    if (text.empty()) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication, which would wrap. For 18446744073709551616,
        // one above the maximum, the last step has value 1844674407370955161 and digit 6; (max -
        // 6) / 10 is 1844674407370955160, so the result is max. Further digits keep it there.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

// A fixed-width field of decimal digits.
std::optional<unsigned> parse_digits(std::string_view text) {
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

Handler static_files(std::filesystem::path dist_dir) {
    auto root = std::make_shared<const fs::path>(std::move(dist_dir));
    return [root](Request& request) { return serve(root, request); };
}

namespace detail {

std::optional<std::filesystem::path> relative_request_path(std::string_view raw_path) {
    // The length is given because the literal holds a NUL, at which a view made from the bare
    // pointer would end.
    static constexpr std::string_view forbidden{"/\\\0", 3};
    fs::path out;
    while (!raw_path.empty()) {
        const auto slash = raw_path.find('/');
        const auto segment = raw_path.substr(0, slash);
        raw_path.remove_prefix(slash == std::string_view::npos ? raw_path.size() : slash + 1);
        if (segment.empty()) continue;
        const auto encoded = boost::urls::make_pct_string_view(segment);
        if (!encoded) return std::nullopt;
        // Decoded once, then checked: "%2e%2e" becomes ".." and is refused, while "%252e" becomes
        // the plain name "%2e".
        const std::string name = encoded->decode();
        if (name == "." || name == ".." || name.find_first_of(forbidden) != std::string::npos) return std::nullopt;
        // An absolute right side would replace `out`; a name without '/' cannot be one.
        out /= name;
    }
    return out;
}

std::string_view mime_type(std::string_view extension) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"cjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"xml", "application/xml"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"md", "text/markdown"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    };
    for (const auto& [ext, type] : types) {
        if (iequals(ext, extension)) return type;
    }
    return "application/octet-stream";
}

RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    header = core::trim(header);
    if (header.size() < unit.size() || !iequals(header.substr(0, unit.size()), unit)) return {};
    const auto range_set = core::trim(header.substr(unit.size()));
    // Several ranges would need a multipart body: the whole file serves them too.
    if (range_set.find(',') != std::string_view::npos) return {};
    const auto dash = range_set.find('-');
    if (dash == std::string_view::npos) return {};
    const auto first_text = core::trim(range_set.substr(0, dash));
    const auto last_text = core::trim(range_set.substr(dash + 1));

    if (first_text.empty()) {  // the last n bytes
        const auto suffix = parse_position(last_text);
        if (!suffix) return {};
        if (*suffix == 0) return {RangeAnswer::Unsatisfiable};
        // Keeps `size - 1` below from wrapping round.
        if (size == 0) return {};
        // "bytes=-500" gives 500 to 999 of 1000 bytes; for a 300-byte file min cuts the 500 down
        // to 300, so it gives 0 to 299.
        return {RangeAnswer::Partial, size - std::min(*suffix, size), size - 1};
    }
    const auto first = parse_position(first_text);
    if (!first) return {};
    auto last = std::numeric_limits<std::uint64_t>::max();
    if (!last_text.empty()) {
        const auto given = parse_position(last_text);
        // A backward range ("5-2") counts as malformed, not as unsatisfiable.
        if (!given || *given < *first) return {};
        last = *given;
    }
    // Catches an empty file too, whatever `first` is, so `size - 1` below cannot wrap.
    if (*first >= size) return {RangeAnswer::Unsatisfiable};
    return {RangeAnswer::Partial, *first, std::min(last, size - 1)};
}

std::string format_http_date(sys_seconds time) {
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 still leaves a clock that is not
    // negative: one second before the epoch is 23:59:59 on 31 December 1969.
    const auto midnight = floor<days>(time);
    const year_month_day date{midnight};
    const hh_mm_ss clock{time - midnight};
    // 784111777 is 9075 days and 31,777 seconds, which prints as "Sun, 06 Nov 1994 08:49:37 GMT".
    // The names come from the tables, not from a locale.
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekday_names[weekday{midnight}.c_encoding()],
                       static_cast<unsigned>(date.day()), month_names[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

std::optional<sys_seconds> parse_http_date(std::string_view text) {
    using namespace std::chrono;
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    if (std::find(weekday_names.begin(), weekday_names.end(), text.substr(0, 3)) == weekday_names.end()) {
        return std::nullopt;
    }
    const auto month_at = std::find(month_names.begin(), month_names.end(), text.substr(8, 3));
    const auto d = parse_digits(text.substr(5, 2));
    const auto y = parse_digits(text.substr(12, 4));
    const auto h = parse_digits(text.substr(17, 2));
    const auto m = parse_digits(text.substr(20, 2));
    const auto s = parse_digits(text.substr(23, 2));
    if (month_at == month_names.end() || !d || !y || !h || !m || !s) return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)},
                              month{static_cast<unsigned>(month_at - month_names.begin()) + 1}, day{*d}};
    // ok() refuses dates such as 31 Feb. Second 60 is let through for leap seconds and runs over
    // into the next minute, so 23:59:60 becomes midnight of the following day.
    if (!date.ok() || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*m} + seconds{*s};
}

}  // namespace detail
}  // namespace tessary::http
