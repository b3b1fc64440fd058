// The chat client's HTTP transport over libcurl (internal to the engine):
// one POST of a JSON body to {base_url}/chat/completions with the bearer key,
// the connect and silence limits, and the response body handed over piece by
// piece as it arrives. What the bytes mean is the protocol's matter (llm.cpp).
//
// A transport belongs to one client and is shared with nothing else. It keeps
// one spare libcurl handle, so that the client's calls one after another reuse
// its live connection; calls that run at the same time each take a handle of
// their own. Any thread may post; the spare slot's lock is never held during
// a transfer. A request that cannot be formed is an Error whose text carries
// no prefix; the caller adds its own.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "quorvel/llm.h"
#include "quorvel/result.h"

namespace quorvel::engine {

// Takes the response of one POST. on_head (may be empty) is called once,
// before the first piece of the body, with the status and the content type;
// on_body with every piece. Either returning false ends the transfer.
struct HttpReceiver {
    std::function<bool(long status, std::string_view content_type)> on_head;
    std::function<bool(std::string_view piece)> on_body;
};

// What the transfer left, read once it is over.
struct HttpExchange {
    long status = 0;           // 0 when no response head arrived
    std::string content_type;  // empty when the response named none
    // Why the transfer did not complete: "timed out: nothing received for
    // {} s" (or "ms") from the silence limit, or libcurl's text. Also set
    // when a receiver ended the transfer.
    std::optional<std::string> failure;
};

class HttpTransport {
public:
    HttpTransport(std::string api_base, std::string api_key, HttpTimeouts timeouts);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Sends `body`, accepting an event stream when `event_stream`, else any
    // type. Fails without sending when the URL is invalid ("http error:
    // builder error: invalid URL: {}"), the key cannot be a header value, or
    // no handle can be made.
    Result<HttpExchange> post(const std::string& body, bool event_stream, const HttpReceiver& receiver) const;

private:
    CURL* take_handle() const;
    void give_back(CURL* handle) const;

    std::string api_base_;
    std::string api_key_;
    HttpTimeouts timeouts_;
    mutable Mutex spare_mutex_;
    mutable CURL* spare_ GUARDED_BY(spare_mutex_) = nullptr;
};

}  // namespace quorvel::engine
