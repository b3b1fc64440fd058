// The chat client's HTTP transport: libcurl handles, their options, the
// connect and silence limits, performing one request.
#include "engine/llm_transport.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace quorvel {

namespace {

std::once_flag g_curl_once;

bool key_is_header_value(std::string_view key) {
    for (unsigned char c : key) {
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
    }
    return true;
}

struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

std::string transport_text(CURLcode rc, const char* errbuf) {
    if (errbuf && errbuf[0]) return errbuf;
    return curl_easy_strerror(rc);
}

// Ends a transfer that has received nothing for `limit`: a server that
// accepts the connection and then stays silent would otherwise keep the call,
// and the user's turn with it, waiting for ever. The clock starts with the
// request and restarts with every byte of the head or the body.
struct SilenceWatch {
    using Clock = std::chrono::steady_clock;

    explicit SilenceWatch(std::chrono::milliseconds l) : limit(l), last(Clock::now()) {}

    // Set on the handle of one request; `this` must outlive the transfer.
    void attach(CURL* h) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }

    // The transport error's text when the watch ended the transfer.
    std::optional<std::string> timeout_text() const {
        if (!fired) return std::nullopt;
        const auto ms = limit.count();
        if (ms % 1000 == 0) return fmt::format("timed out: nothing received for {} s", ms / 1000);
        return fmt::format("timed out: nothing received for {} ms", ms);
    }

    static std::size_t on_header(char*, std::size_t size, std::size_t nmemb, void* user) {
        static_cast<SilenceWatch*>(user)->last = Clock::now();
        return size * nmemb;
    }

    // libcurl calls this often while bytes flow and about once a second while
    // none do; a non-zero return aborts the transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* w = static_cast<SilenceWatch*>(user);
        const Clock::time_point now = Clock::now();
        if (dlnow != w->received) {
            w->received = dlnow;
            w->last = now;
            return 0;
        }
        if (now - w->last < w->limit) return 0;
        w->fired = true;
        return 1;
    }

    std::chrono::milliseconds limit;
    Clock::time_point last;
    curl_off_t received = 0;
    bool fired = false;
};

// One transfer's receiving side: the head goes to the receiver once, before
// the first piece of the body.
struct Delivery {
    CURL* handle;
    const engine::HttpReceiver& receiver;
    bool head_given = false;

    static std::size_t on_write(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
        auto* d = static_cast<Delivery*>(user);
        const std::size_t n = size * nmemb;
        const std::size_t stop = n == 0 ? 1 : 0;  // any count but n aborts the transfer
        if (!d->head_given && d->receiver.on_head) {
            d->head_given = true;
            long status = 0;
            curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
            char* ct = nullptr;
            curl_easy_getinfo(d->handle, CURLINFO_CONTENT_TYPE, &ct);
            if (!d->receiver.on_head(status, ct ? ct : "")) return stop;
        }
        if (!d->receiver.on_body(std::string_view(ptr, n))) return stop;
        return n;
    }
};

}  // namespace

void init_http_client() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace engine {

HttpTransport::HttpTransport(std::string api_base, std::string api_key, HttpTimeouts timeouts)
    : api_base_(std::move(api_base)), api_key_(std::move(api_key)), timeouts_(timeouts) {}

HttpTransport::~HttpTransport() {
    MutexLock<Mutex> lock(spare_mutex_);
    if (spare_) curl_easy_cleanup(spare_);
}

CURL* HttpTransport::take_handle() const {
    {
        MutexLock<Mutex> lock(spare_mutex_);
        if (spare_) {
            CURL* h = spare_;
            spare_ = nullptr;
            return h;
        }
    }
    return curl_easy_init();
}

void HttpTransport::give_back(CURL* handle) const {
    if (!handle) return;
    curl_easy_reset(handle);  // keeps the handle's live connections
    {
        MutexLock<Mutex> lock(spare_mutex_);
        if (!spare_) {
            spare_ = handle;
            return;
        }
    }
    curl_easy_cleanup(handle);
}

Result<HttpExchange> HttpTransport::post(const std::string& body, bool event_stream,
                                         const HttpReceiver& receiver) const {
    const std::string url = api_base_ + "/chat/completions";
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return fail("http error: builder error: invalid URL: {}", curl_url_strerror(uc));
    if (!key_is_header_value(api_key_)) return fail("the API key is not a valid HTTP header value");

    struct Handle {
        const HttpTransport& owner;
        CURL* h;
        ~Handle() { owner.give_back(h); }
    } handle{*this, take_handle()};
    CURL* h = handle.h;
    if (!h) return fail("http error: cannot create an HTTP request");

    Headers headers;
    headers.add("Authorization: Bearer " + api_key_);
    headers.add("OpenAI-Beta: assistants=v2");
    headers.add("Content-Type: application/json");
    headers.add(event_stream ? "Accept: text/event-stream" : "Accept: */*");
    headers.add("Expect:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));

    Delivery delivery{h, receiver};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Delivery::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &delivery);
    SilenceWatch watch(timeouts_.silence);
    watch.attach(h);
    CURLcode rc = curl_easy_perform(h);

    HttpExchange exchange;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) exchange.content_type = ct;
    if (rc != CURLE_OK) exchange.failure = watch.timeout_text().value_or(transport_text(rc, errbuf));
    return exchange;
}

}  // namespace engine

}  // namespace quorvel
