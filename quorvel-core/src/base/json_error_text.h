// The JSON parser's error messages as the system shows them (the embedder's
// companion files, the chat client's replies): the library's own text without
// the "[json.exception.<kind>.<id>] " tag it starts every message with.
//
// A pure function of its argument; any thread. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// `what` without a leading "[json.exception...] " tag (up to the first "] ");
// any other text, a tag of another kind included, unchanged.
std::string json_error_text(std::string_view what);

}  // namespace quorvel
