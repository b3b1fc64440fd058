// What the configuration's tests (and its fuzz target) reach beneath
// load_app_config and resolve_config_paths: the text-to-settings step, the
// two error wordings, and the resolution of one path value. Same thread rule
// as config_loader.h.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/config.h"
#include "quorvel/result.h"

namespace quorvel {

// TOML 1.1 text -> AppConfig by the rules of the four tables (key form or
// array form; every key required but embed_batch_size, 128 when absent;
// unknown keys and tables ignored). A failure's message is the position
// report: five lines (where, gutter, the line, carets, the message), or the
// message alone with an "in `rag.top_k`" line when no position is known;
// every line ends with a line feed.
Result<AppConfig> deserialize_app_config(std::string_view toml_text);

// "Failed to read config: {}" and "Failed to parse config: {}".
Error config_read_error(std::string_view cause);
Error config_parse_error(std::string_view cause);

// An absolute value (starting with "/") unchanged; otherwise the base and
// the value joined with one "/", not normalised further; an empty value gives
// the base with one trailing "/". No value is special (":memory:" is a name).
std::string resolve_config_path(const std::string& base_dir, const std::string& value);

}  // namespace quorvel
