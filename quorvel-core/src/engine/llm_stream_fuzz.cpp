// libFuzzer target: the body of a streamed reply (server-sent events carrying
// chat-completion chunks), read by the client's own code. The first two bytes
// choose where the rest is cut into pieces, as the network cuts it; read in
// pieces it must give exactly what it gives read whole: the same pieces to
// on_token, the same reply, the same end ("[DONE]", an error, or neither).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/llm_replies.h"
#include "quorvel/text_util.h"

namespace {

struct Outcome {
    std::vector<std::string> tokens;
    std::string reply;
    bool done = false;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces of the lengths `next_length` gives, until the
// reader stops or the body is used up.
template <typename NextLength>
Outcome read_stream(std::string_view body, NextLength next_length) {
    Outcome out;
    std::function<void(const std::string&)> on_token = [&out](const std::string& t) { out.tokens.push_back(t); };
    quorvel::engine::StreamedReply reply(on_token);
    while (true) {
        std::size_t n = std::min(next_length(), body.size());
        if (!reply.feed(body.substr(0, n))) break;
        body.remove_prefix(n);
        if (body.empty()) break;
    }
    out.reply = reply.reply;
    out.done = reply.done;
    out.error = reply.error;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t state = (std::uint32_t{data[0]} << 8 | data[1]) + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome whole = read_stream(body, [&] { return body.size(); });
    // Pieces of 0 to 15 bytes (xorshift), empty ones included.
    const Outcome pieces = read_stream(body, [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::size_t>(state % 16);
    });
    if (!(whole == pieces)) __builtin_trap();

    std::string joined;
    for (const std::string& t : whole.tokens) joined += t;
    if (joined != whole.reply || !quorvel::is_valid_utf8(joined)) __builtin_trap();
    if (whole.done && whole.error) __builtin_trap();
    return 0;
}
