/*
 * Removes the JSON parser's leading tag, up to its first "] ", from an error message.
 */
#include "base/json_error_text.h"

namespace quorvel {

std::string json_error_text(std::string_view what) {
    std::string text(what);
    const std::size_t close = text.find("] ");
    if (text.rfind("[json.exception", 0) == 0 && close != std::string::npos) text.erase(0, close + 2);
    return text;
}

}  // namespace quorvel
