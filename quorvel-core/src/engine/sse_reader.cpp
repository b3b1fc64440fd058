#include "engine/sse_reader.h"

namespace quorvel::engine {

bool SseReader::feed(std::string_view bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\n' && after_cr_) {  // the LF of a CRLF split or not across pieces
            after_cr_ = false;
            start = i + 1;
            continue;
        }
        after_cr_ = false;
        if (c != '\r' && c != '\n') continue;
        pending_.append(bytes.data() + start, i - start);
        start = i + 1;
        after_cr_ = (c == '\r');
        std::string text = std::move(pending_);
        pending_.clear();
        if (!line(text)) return false;
    }
    pending_.append(bytes.data() + start, bytes.size() - start);
    return true;
}

bool SseReader::line(std::string_view text) {
    if (at_start_) {
        at_start_ = false;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a leading byte order mark
    }
    if (text.empty()) {  // a blank line dispatches the event
        bool go_on = true;
        if (has_data_) go_on = on_event_(SseEvent{event_.empty() ? "message" : event_, data_});
        data_.clear();
        event_.clear();
        has_data_ = false;
        return go_on;
    }
    if (text[0] == ':') return true;  // a comment
    std::string_view field = text;
    std::string_view value;
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
    // "id", "retry" and unknown fields do not matter to this reader.
    return true;
}

}  // namespace quorvel::engine
