#include "http/client.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/percent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

const core::log::Logger log{"tessary_lib::http::client"};

constexpr long max_redirects = 10;
// Small on purpose: a paused stream holds about two of these (curl's and ours).
constexpr long receive_buffer_bytes = 4 * 1024;
// The body's end travels as a message after the last chunk.
const error_code end_of_body = asio::error::eof;
const error_code transfer_failed = asio::error::fault;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_followed_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string_view kind_name(ClientError::Kind kind) {
    using K = ClientError::Kind;
    switch (kind) {
    case K::BadUrl: return "bad_url";
    case K::Dns: return "dns";
    case K::Connect: return "connect";
    case K::Tls: return "tls";
    case K::ConnectTimeout: return "connect_timeout";
    case K::Timeout: return "timeout";
    case K::BodyBroken: return "body_broken";
    case K::TooManyRedirects: return "too_many_redirects";
    case K::Other: return "other";
    }
    return "other";
}

std::string basic_auth(std::string_view user, std::string_view password) {
    return "Basic " + core::base64_encode(std::string(user) + ":" + std::string(password));
}

std::string bearer_auth(std::string_view token) { return "Bearer " + std::string(token); }

// One exchange. Head and body state is written on the multi's strand and
// handed to the reader through the two channels, whose locks order it.
class Transfer {
public:
    Transfer(const asio::any_io_executor& ex, std::weak_ptr<CurlMulti> owner, ClientRequest exchange,
             std::shared_ptr<const ClientSettings> client_settings)
        : multi(std::move(owner)),
          request(std::move(exchange)),
          settings(std::move(client_settings)),
          head_ready(ex, 1),
          body(ex, 2) {}

    std::weak_ptr<CurlMulti> multi;
    ClientRequest request;
    std::shared_ptr<const ClientSettings> settings;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Strand only.
    Headers block_headers;
    bool block_has_location = false;
    bool head_sent = false;
    bool curl_paused = false;

    // Published through the channels.
    unsigned status = 0;
    Headers headers;
    ClientError error;

    asio::experimental::concurrent_channel<void(error_code)> head_ready;
    // At most one chunk waits at a time, so the end marker always fits.
    asio::experimental::concurrent_channel<void(error_code, std::string)> body;
    std::atomic<int> queued{0};
    std::atomic<bool> wants_resume{false};
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    explicit CurlMulti(const asio::any_io_executor& ex)
        : loop_(&asio::query(ex, asio::execution::context)), strand_(asio::make_strand(ex)), timer_(strand_) {
        global_init();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // curl's default keeps 4 idle connections per transfer running at the
        // moment; a burst that ends would otherwise close most of the pool.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1024L);
    }

    ~CurlMulti() {
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            release(*transfer);
        }
        active_.clear();
        curl_multi_cleanup(multi_);
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
        sockets_.clear();
    }

    const asio::any_io_executor& executor() const { return strand_; }
    bool runs_on(const asio::execution_context& loop) const { return loop_ == &loop; }

    void start(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)]() mutable {
            self->add(std::move(transfer));
        });
    }

    void abort(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
            if (!transfer->easy) return;
            curl_multi_remove_handle(self->multi_, transfer->easy);
            self->active_.erase(transfer->easy);
            self->release(*transfer);
        });
    }

    void resume(std::shared_ptr<Transfer> transfer) {
        asio::post(strand_, [transfer = std::move(transfer)] {
            if (!transfer->easy || !transfer->curl_paused) return;
            transfer->curl_paused = false;
            // May deliver the held-back data through on_write right away.
            curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        });
    }

private:
    // A socket curl waits on. Ours are opened through Asio; one curl opened
    // itself is watched through a descriptor that never closes it.
    struct Watched {
        explicit Watched(const asio::any_io_executor& ex) : socket(ex), foreign(ex) {}
        tcp::socket socket;
        asio::posix::stream_descriptor foreign;
        bool is_foreign = false;
        curl_socket_t fd = CURL_SOCKET_BAD;
        int want = 0;
        bool waiting_read = false;
        bool waiting_write = false;
        bool closed = false;

        template <class Handler>
        void async_wait(bool read, Handler&& handler) {
            if (is_foreign) {
                foreign.async_wait(read ? asio::posix::descriptor_base::wait_read
                                        : asio::posix::descriptor_base::wait_write,
                                   std::forward<Handler>(handler));
            } else {
                socket.async_wait(read ? tcp::socket::wait_read : tcp::socket::wait_write,
                                  std::forward<Handler>(handler));
            }
        }
    };

    void add(std::shared_ptr<Transfer> transfer) {
        CURL* easy = acquire_easy();
        transfer->easy = easy;
        configure(*transfer);
        active_.emplace(easy, transfer);
        if (const auto rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
            active_.erase(easy);
            transfer->error = {ClientError::Kind::Other, curl_multi_strerror(rc)};
            release(*transfer);
            transfer->head_ready.try_send(transfer_failed);
        }
    }

    CURL* acquire_easy() {
        if (spare_.empty()) return curl_easy_init();
        CURL* easy = spare_.back();
        spare_.pop_back();
        return easy;
    }

    // Returns the easy handle for reuse; the transfer keeps only its results.
    void release(Transfer& transfer) {
        if (!transfer.easy) return;
        curl_easy_reset(transfer.easy);
        spare_.push_back(transfer.easy);
        transfer.easy = nullptr;
        curl_slist_free_all(transfer.header_list);
        transfer.header_list = nullptr;
    }

    void configure(Transfer& t) {
        CURL* e = t.easy;
        const auto& request = t.request;
        const auto& settings = *t.settings;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
        if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
        if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
        // An empty proxy is "none": curl would otherwise read the process's variables itself.
        const auto proxy = proxy_for(settings.proxy, request.url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        if (!settings.proxy.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str());

        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlMulti::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlMulti::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

        Headers merged = settings.default_headers;
        for (const auto& [name, value] : request.headers) merged.set(name, value);
        if (request.form) {
            t.request.body = form_encode(*request.form);
            if (!merged.contains("content-type")) merged.set("Content-Type", "application/x-www-form-urlencoded");
        }
        merged.remove("expect");
        for (const auto& [name, value] : merged) {
            // "Name;" is curl's way to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        // "Expect:" removes curl's own header: large bodies must not wait for "100 Continue".
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        const auto& method = request.method;
        const bool has_body = !t.request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (has_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    void socket_action(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        collect_finished();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            auto it = active_.find(easy);
            curl_multi_remove_handle(multi_, easy);
            if (it == active_.end()) continue;
            auto transfer = std::move(it->second);
            active_.erase(it);
            finish(*transfer, result);
        }
    }

    void finish(Transfer& t, CURLcode result) {
        if (result != CURLE_OK) t.error = describe(t, result);
        // A body-less exchange whose head block never ended cleanly.
        if (!t.head_sent && result == CURLE_OK) publish_head(t);
        release(t);
        if (!t.head_sent) {
            t.head_ready.try_send(transfer_failed);
            return;
        }
        t.body.try_send(result == CURLE_OK ? end_of_body : transfer_failed, std::string{});
    }

    static ClientError describe(Transfer& t, CURLcode code) {
        using K = ClientError::Kind;
        std::string text = t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(code);
        curl_off_t connect_time = 0;
        curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return {K::BadUrl, text};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return {K::Dns, text};
        case CURLE_COULDNT_CONNECT: return {K::Connect, text};
        case CURLE_OPERATION_TIMEDOUT:
            return {connect_time == 0 && !t.head_sent ? K::ConnectTimeout : K::Timeout, text};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return {K::Tls, text};
        case CURLE_TOO_MANY_REDIRECTS: return {K::TooManyRedirects, text};
        default: return {t.head_sent ? K::BodyBroken : K::Other, text};
        }
    }

    static void publish_head(Transfer& t) {
        long code = 0;
        if (t.easy) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = static_cast<unsigned>(code);
        t.headers = std::move(t.block_headers);
        t.head_sent = true;
        t.head_ready.try_send(error_code{});
    }

    // --- curl callbacks (all run on the strand, inside a curl call) ---

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        if (t.head_sent) return line.size();  // trailers
        if (line.starts_with("HTTP/")) {
            t.block_headers = Headers{};
            t.block_has_location = false;
        } else if (core::trim(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            const bool interim = code >= 100 && code < 200;
            // curl follows this one itself; the caller sees where it lands.
            const bool followed = is_followed_redirect(code) && t.block_has_location;
            if (!interim && !followed) publish_head(t);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const auto name = core::trim(line.substr(0, colon));
            if (iequals(name, "location")) t.block_has_location = true;
            t.block_headers.add(std::string(name), std::string(core::trim(line.substr(colon + 1))));
        }
        return line.size();
    }

    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (!t.head_sent) publish_head(t);
        if (n == 0) return 0;
        if (t.queued.load() >= 1) {
            // The reader has not taken the last chunk: hold this one in curl
            // (which pauses the socket) unless the reader just caught up.
            t.wants_resume.store(true);
            if (t.queued.load() >= 1) {
                t.curl_paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            t.wants_resume.store(false);
        }
        t.queued.fetch_add(1);
        t.body.try_send(error_code{}, std::string(data, n));
        return n;
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<CurlMulti*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
        auto watched = std::make_shared<Watched>(self->strand_);
        error_code ec;
        watched->socket.open(address->family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
        if (ec) return CURL_SOCKET_BAD;
        watched->fd = watched->socket.native_handle();
        self->sockets_[watched->fd] = watched;
        return watched->fd;
    }

    static int on_close_socket(void* user, curl_socket_t fd) {
        auto* self = static_cast<CurlMulti*>(user);
        auto it = self->sockets_.find(fd);
        if (it == self->sockets_.end()) return ::close(fd);
        auto watched = std::move(it->second);
        self->sockets_.erase(it);
        watched->closed = true;
        error_code ec;
        watched->socket.close(ec);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<CurlMulti*>(user);
        auto it = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self->sockets_.end()) {
                it->second->want = 0;
                if (it->second->is_foreign) {
                    error_code ec;
                    it->second->foreign.cancel(ec);
                    it->second->foreign.release();
                    it->second->closed = true;
                    self->sockets_.erase(it);
                }
            }
            return 0;
        }
        if (it == self->sockets_.end()) {
            auto watched = std::make_shared<Watched>(self->strand_);
            error_code ec;
            watched->foreign.assign(fd, ec);
            if (ec) return -1;
            watched->is_foreign = true;
            watched->fd = fd;
            it = self->sockets_.emplace(fd, watched).first;
        }
        it->second->want = what;
        self->arm(it->second);
        return 0;
    }

    void arm(const std::shared_ptr<Watched>& watched) {
        if ((watched->want & CURL_POLL_IN) && !watched->waiting_read) wait(watched, true);
        if ((watched->want & CURL_POLL_OUT) && !watched->waiting_write) wait(watched, false);
    }

    void wait(const std::shared_ptr<Watched>& watched, bool read) {
        (read ? watched->waiting_read : watched->waiting_write) = true;
        watched->async_wait(read, asio::bind_executor(strand_, [self = shared_from_this(), watched, read](error_code ec) {
            (read ? watched->waiting_read : watched->waiting_write) = false;
            if (ec || watched->closed) return;
            const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
            if (watched->want & flag) self->socket_action(watched->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            if (!watched->closed) self->arm(watched);
        }));
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<CurlMulti*>(user);
        // Any earlier request is void from here on; a pending "soon" action
        // checks the generation it was posted for.
        const auto generation = ++self->timer_generation_;
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        if (timeout_ms == 0) {
            // "Soon": through the loop's queue, never re-entering curl from
            // inside this callback. Cheaper than a timer, which would make the
            // reactor recompute its wait.
            self->timer_.cancel();
            asio::post(self->strand_, [weak = self->weak_from_this(), generation] {
                auto live = weak.lock();
                if (live && live->timer_generation_ == generation) live->socket_action(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([weak = self->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto live = weak.lock()) live->socket_action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    const asio::execution_context* loop_;
    asio::any_io_executor strand_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;  // strand only
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spare_;
};

std::shared_ptr<CurlMulti> make_curl_multi(const asio::any_io_executor& executor) {
    return std::make_shared<CurlMulti>(executor);
}

std::vector<std::shared_ptr<CurlMulti>> make_curl_multis(const std::vector<asio::any_io_executor>& loops) {
    std::vector<std::shared_ptr<CurlMulti>> multis;
    for (const auto& loop : loops) multis.push_back(make_curl_multi(loop));
    return multis;
}

ClientBody::ClientBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
ClientBody::ClientBody(ClientBody&&) noexcept = default;

ClientBody& ClientBody::operator=(ClientBody&& other) noexcept {
    if (this != &other) {
        abandon();
        transfer_ = std::move(other.transfer_);
        error_ = std::move(other.error_);
        done_ = other.done_;
    }
    return *this;
}

ClientBody::~ClientBody() { abandon(); }

void ClientBody::abandon() {
    if (!transfer_ || done_) return;
    // The reader went away before the end: stop the transfer and drop its connection.
    if (auto multi = transfer_->multi.lock()) multi->abort(std::move(transfer_));
    transfer_.reset();
}

asio::awaitable<std::optional<std::string>> ClientBody::next() {
    if (!transfer_ || done_) co_return std::nullopt;
    auto [ec, chunk] = co_await transfer_->body.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        transfer_->queued.fetch_sub(1);
        if (transfer_->wants_resume.exchange(false)) {
            if (auto multi = transfer_->multi.lock()) multi->resume(transfer_);
        }
        co_return std::move(chunk);
    }
    done_ = true;
    if (ec != end_of_body) error_ = transfer_->error;
    co_return std::nullopt;
}

asio::awaitable<std::string> ClientBody::read_all() {
    std::string all;
    while (auto chunk = co_await next()) all += *chunk;
    co_return all;
}

HttpClient::HttpClient(std::shared_ptr<CurlMulti> multi, ClientSettings settings)
    : HttpClient(std::vector{std::move(multi)}, std::move(settings)) {}

HttpClient::HttpClient(std::vector<std::shared_ptr<CurlMulti>> multis, ClientSettings settings)
    : multis_(std::move(multis)), settings_(std::make_shared<const ClientSettings>(std::move(settings))) {
    if (multis_.empty()) throw std::invalid_argument("an HTTP client needs a multi handle");
}

const std::shared_ptr<CurlMulti>& HttpClient::multi_for(const asio::any_io_executor& sender) const {
    const auto& loop = asio::query(sender, asio::execution::context);
    for (const auto& multi : multis_) {
        if (multi->runs_on(loop)) return multi;
    }
    return multis_.front();
}

asio::awaitable<SendResult> HttpClient::send(ClientRequest request) const {
    const auto& multi = multi_for(co_await asio::this_coro::executor);
    auto transfer = std::make_shared<Transfer>(multi->executor(), multi, std::move(request), settings_);
    multi->start(transfer);
    auto [ec] = co_await transfer->head_ready.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SendResult{std::nullopt, transfer->error};
    // The head is published once; after that only the reader touches it.
    ClientResponse response{transfer->status, std::move(transfer->headers), ClientBody{transfer}};
    co_return SendResult{std::move(response), {}};
}

std::string proxy_for(const ProxySettings& proxy, std::string_view url) {
    const auto& own = url.starts_with("https://") ? proxy.https : url.starts_with("http://") ? proxy.http : proxy.all;
    return own.empty() ? proxy.all : own;
}

}  // namespace tessary::http
