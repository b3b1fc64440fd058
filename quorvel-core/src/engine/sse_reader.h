// An incremental reader of the text/event-stream format (server-sent events),
// the streamed replies of the chat client.
//
// Feed it bytes as they arrive, in pieces of any size: lines may end in CR,
// LF or CRLF (split across pieces or not), a leading byte order mark is
// skipped, comments and fields other than "data" and "event" are ignored. It
// calls back once per dispatched event that carries data, on the feeding
// thread. One reader per stream; it never fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::engine {

// One event of a server-sent-events stream; `event` is "message" when the
// stream names none.
struct SseEvent {
    std::string event;
    std::string data;
};

class SseReader {
public:
    explicit SseReader(std::function<bool(const SseEvent&)> on_event) : on_event_(std::move(on_event)) {}
    // Returns false when the callback asked to stop.
    bool feed(std::string_view bytes);

private:
    bool line(std::string_view text);

    std::function<bool(const SseEvent&)> on_event_;
    std::string pending_;
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    bool after_cr_ = false;
    bool at_start_ = true;
};

}  // namespace quorvel::engine
