// Loopback chat-completions servers for tests: see chat_server.h.
#include "testing/chat_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quorvel::testing {

namespace {

// Compares ASCII case-insensitively and rejects a length mismatch first; each byte goes through
// unsigned char because std::tolower on a negative char value is undefined.
bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// HTTP header names are case-insensitive, so "content-type" finds "Content-Type"; with duplicate
// names the first recorded one wins, and an absent name gives nullopt.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// The members every reply and stream piece begins with.
static nlohmann::ordered_json reply_envelope(const char* object) {
    // Every field is a constant so tests can compare whole replies; ordered_json keeps insertion
    // order, so dump() always writes id, object, created, model in that order.
    nlohmann::ordered_json j;
    j["id"] = "chatcmpl-test";
    j["object"] = object;
    j["created"] = 1735689600;
    j["model"] = "test-model";
    return j;
}

// Builds one choice with finish_reason "stop" and fixed usage counts (10 prompt + 5 completion =
// 15 total), whatever the content.
std::string completion_json(const std::string& content) {
    nlohmann::ordered_json j = reply_envelope("chat.completion");
    nlohmann::ordered_json choice;
    choice["index"] = 0;
    choice["message"] = {{"role", "assistant"}, {"content", content}};
    choice["finish_reason"] = "stop";
    j["choices"] = nlohmann::ordered_json::array({choice});
    j["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
    return j.dump();
}

// Only the body is set; status and content type keep ScriptedReply's defaults.
ScriptedReply plain_reply(const std::string& content) {
    ScriptedReply r;
    r.body = completion_json(content);
    return r;
}

ScriptedReply error_reply(int status, const std::string& body) {
    ScriptedReply r;
    r.status = status;
    r.body = body;
    return r;
}

// An empty type, param or code becomes JSON null rather than "", so error_json("m", "t") with
// empty param and code gives {"error":{"message":"m","type":"t","param":null,"code":null}}.
std::string error_json(const std::string& message, const std::string& type, const std::string& param,
                       const std::string& code) {
    auto opt = [](const std::string& s) { return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s); };
    nlohmann::ordered_json e;
    e["message"] = message;
    e["type"] = opt(type);
    e["param"] = opt(param);
    e["code"] = opt(code);
    nlohmann::ordered_json j;
    j["error"] = e;
    return j.dump();
}

// A stream piece carries the text in "delta" with a null finish_reason and no usage block, unlike
// completion_json.
std::string chunk_json(const std::string& content) {
    nlohmann::ordered_json j = reply_envelope("chat.completion.chunk");
    nlohmann::ordered_json choice;
    choice["index"] = 0;
    choice["delta"] = {{"content", content}};
    choice["finish_reason"] = nullptr;
    j["choices"] = nlohmann::ordered_json::array({choice});
    return j.dump();
}

// The blank line after the data line is what ends a server-sent event.
std::string sse_event(const std::string& data) { return "data: " + data + "\n\n"; }

// For {"He", "llo"} with done true this yields three pieces: two data events and then "data:
// [DONE]"; with done false the terminator is left out.
ScriptedReply stream_reply(const std::vector<std::string>& contents, bool done) {
    std::vector<std::string> pieces;
    for (const std::string& c : contents) pieces.push_back(sse_event(chunk_json(c)));
    if (done) pieces.push_back(sse_event("[DONE]"));
    return raw_stream_reply(std::move(pieces));
}

// The pieces are written as given, one write each, so a test can split an event across writes or
// send malformed framing.
ScriptedReply raw_stream_reply(std::vector<std::string> pieces) {
    ScriptedReply r;
    r.content_type = "text/event-stream";
    r.stream = true;
    r.pieces = std::move(pieces);
    return r;
}

// cpp-httplib listens with a backlog of 5: a burst of concurrent clients
// would see dropped connection attempts and one-second retries.
struct WideServer : httplib::Server {
    // svr_sock_ is the already-bound listening socket; calling listen on it again resets the
    // backlog, so this must run after bind_to_any_port and before the accept loop starts.
    void widen_backlog() { ::listen(svr_sock_, 128); }
};

struct ChatServer::Impl {
    WideServer server;
    std::thread thread;
    mutable std::mutex mutex;
    std::deque<ScriptedReply> queue;
    // Served whenever the queue is empty; it is copied out each time, so it stays in place for
    // later requests.
    ScriptedReply fallback = error_reply(500, error_json("no scripted reply left", "server_error"));
    std::vector<RecordedRequest> requests;

    // Each request is recorded before a reply is chosen, so requests() also lists those answered
    // by the fallback; the copy is built outside the lock and only the push and pop are guarded.
    ScriptedReply next(const httplib::Request& req) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(rec));
        if (queue.empty()) return fallback;
        ScriptedReply r = std::move(queue.front());
        queue.pop_front();
        return r;
    }
};

ChatServer::ChatServer() : impl_(std::make_unique<Impl>()) {
    // The handler captures a raw pointer; this holds because the destructor stops and joins the
    // server thread before impl_ is destroyed.
    Impl* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        ScriptedReply r = impl->next(req);
        // The delay comes before the status and head are sent, so a client sees no bytes during
        // it.
        if (r.delay_before.count() > 0) std::this_thread::sleep_for(r.delay_before);
        res.status = r.status;
        if (!r.stream) {
            res.set_content(r.body, r.content_type);
            return;
        }
        // The provider must be copyable and runs after the handler returns, so the pieces are
        // moved into shared storage rather than captured by reference.
        auto pieces = std::make_shared<std::vector<std::string>>(std::move(r.pieces));
        auto delay = r.delay_between;
        bool cut = r.cut_after_pieces;
        res.set_chunked_content_provider(r.content_type, [pieces, delay, cut](std::size_t, httplib::DataSink& sink) {
            for (std::size_t i = 0; i < pieces->size(); ++i) {
                if (i > 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
                const std::string& p = (*pieces)[i];
                // A failed write means the client went away; returning false abandons the rest of
                // the stream.
                if (!sink.write(p.data(), p.size())) return false;
            }
            if (cut) return false;  // the connection is closed without the last chunk
            sink.done();
            return true;
        });
    };
    impl->server.set_tcp_nodelay(true);  // no 40 ms Nagle pauses between head and body
    // The ".*" pattern matches every path, so any POST or GET takes the next scripted reply.
    impl->server.Post(".*", handler);
    impl->server.Get(".*", handler);
    // Binding to any port lets the system choose a free one; a non-positive result means the bind
    // failed.
    port_ = impl->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("ChatServer: cannot bind 127.0.0.1");
    impl->server.widen_backlog();
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ChatServer::~ChatServer() {
    // stop() makes listen_after_bind return, which lets the join finish.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ChatServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ChatServer::push(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queue.push_back(std::move(reply));
}

void ChatServer::set_fallback(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> ChatServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy taken under the lock, so the caller never shares the vector with the server
    // thread.
    return impl_->requests;
}

std::size_t ChatServer::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

// --- RawServer -------------------------------------------------------------

RawServer::RawServer(std::string bytes, bool read_request, bool hold_open)
    : bytes_(std::move(bytes)), read_request_(read_request), hold_open_(hold_open) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("RawServer: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below reads back which one it picked.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("RawServer: cannot bind 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread uses this object's members; the destructor sets stopping_ and joins before
    // closing the listening socket.
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::string RawServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawServer::last_request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
}

void RawServer::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stopping_ without a connection arriving.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        if (read_request_) {
            // Read the head, then as many body bytes as Content-Length says.
            std::string in;
            char buf[4096];
            std::size_t head_end = std::string::npos;
            std::size_t want = 0;
            while (true) {
                pollfd q{fd, POLLIN, 0};
                // After 2 s of silence the read gives up, and the reply is still sent along with
                // whatever bytes arrived.
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                if (head_end == std::string::npos) {
                    // For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", head_end lands just
                    // past the blank line and want becomes 5.
                    head_end = in.find("\r\n\r\n");
                    if (head_end == std::string::npos) continue;
                    head_end += 4;
                    std::string head = in.substr(0, head_end);
                    // Only this copy is lowercased, to match the header name in any case;
                    // last_request_ keeps the bytes as received.
                    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::size_t cl = head.find("content-length:");
                    // Skips the 15 characters of "content-length:"; strtoull passes over the
                    // spaces that follow.
                    if (cl != std::string::npos) want = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
                }
                // With no Content-Length, want stays 0 and reading stops once the head is
                // complete.
                if (in.size() >= head_end + want) break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            last_request_ = std::move(in);
        }
        std::size_t sent = 0;
        while (sent < bytes_.size()) {
            // send may write only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed
            // peer into an error instead of SIGPIPE.
            ssize_t n = ::send(fd, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (hold_open_) {
            // A held socket is never closed here, so the client sees no end of stream until serve
            // returns.
            held_.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    // Held connections close only when the loop ends, after stopping_ is set.
    for (int fd : held_) ::close(fd);
}

}  // namespace quorvel::testing
