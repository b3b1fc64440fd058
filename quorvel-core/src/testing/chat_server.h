// Loopback chat-completions servers for tests.
//
// ChatServer speaks HTTP (cpp-httplib) on 127.0.0.1 at a free port and answers
// every POST, whatever its path, with the next scripted reply: a plain body,
// a server-sent-events stream sent piece by piece, any status and content
// type, an early cut of the connection, delays. It records every request it
// received. RawServer answers each connection with fixed bytes (garbage, a
// reply without headers a client expects, or nothing at all).
//
// Both are thread-safe: scripts may be queued and requests read while a
// client talks to the server. The destructor stops the server and waits for
// its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct ScriptedReply {
    int status = 200;
    // Sent as the Content-Type header.
    std::string content_type = "application/json";
    // The whole body, sent with a Content-Length. Ignored when `stream` is set.
    std::string body;
    // When set, the body is sent with chunked transfer, one flush per piece.
    bool stream = false;
    std::vector<std::string> pieces;
    // Streamed replies only: cut the connection after the pieces instead of
    // ending the chunked body properly.
    bool cut_after_pieces = false;
    std::chrono::milliseconds delay_before{0};
    std::chrono::milliseconds delay_between{0};
};

struct RecordedRequest {
    std::string method;
    std::string target;  // the request target as sent, e.g. "/v1//chat/completions"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;  // the client's port: equal ports mean a reused connection

    // The first value of a header (name compared without case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
};

// --- builders of typical replies ---------------------------------------

// A complete chat-completions object whose first choice's content is `content`.
std::string completion_json(const std::string& content);
// A reply with `content` as the first choice's content, status 200.
ScriptedReply plain_reply(const std::string& content);
// A reply with the given status and body (application/json).
ScriptedReply error_reply(int status, const std::string& body);
// An error body {"error":{"message":...,"type":...,...}}; members left empty are null.
std::string error_json(const std::string& message, const std::string& type = "",
                       const std::string& param = "", const std::string& code = "");
// One stream chunk object whose first choice's delta content is `content`.
std::string chunk_json(const std::string& content);
// One server-sent event "data: <data>\n\n".
std::string sse_event(const std::string& data);
// A text/event-stream reply: one chunk per content, then "data: [DONE]" when `done`.
ScriptedReply stream_reply(const std::vector<std::string>& contents, bool done = true);
// A text/event-stream reply made of the given raw body pieces.
ScriptedReply raw_stream_reply(std::vector<std::string> pieces);

class ChatServer {
public:
    ChatServer();
    ~ChatServer();
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", no trailing slash.
    std::string base_url() const;

    // Replies are used in the order queued, one per request; when the queue
    // is empty the fallback is used (by default a 500 with an error object).
    void push(ScriptedReply reply);
    void set_fallback(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

class RawServer {
public:
    // Every connection: read the request head (and the body by its
    // Content-Length), send `bytes`, close. With `read_request` false the
    // connection is answered and closed without reading anything. With
    // `hold_open` the connection stays open after `bytes`, silent, until the
    // server stops: a server that accepts and then says nothing (more).
    explicit RawServer(std::string bytes, bool read_request = true, bool hold_open = false);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;
    std::size_t connection_count() const { return connections_.load(); }
    // The bytes received on the last connection (head and body as read).
    std::string last_request() const;

private:
    void serve();

    std::string bytes_;
    bool read_request_;
    bool hold_open_;
    std::vector<int> held_;  // serve() thread only
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    std::string last_request_;
    std::thread thread_;
};

}  // namespace quorvel::testing
