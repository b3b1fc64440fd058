// Finding, reading and checking config.toml, and resolving its path settings.
//
// Start-up calls, on the main thread before any other thread exists:
// find_config_path, load_app_config (on failure: one line on standard error,
// exit code 1), config_base_dir, then resolve_config_paths. Nothing here is
// cached or written back. Lookup, base directory and resolution never fail;
// loading returns an Error whose message begins with "Failed to read config: "
// or "Failed to parse config: ".
#pragma once

#include <optional>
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

// The places the lookup looks at, as the process sees them.
struct ConfigLookup {
    std::optional<std::string> rag_config;       // RAG_CONFIG, when set (any bytes)
    std::optional<std::string> executable_path;  // the running executable, when known
    std::string current_dir;                     // empty when unknown
};

// First of: RAG_CONFIG when set and valid UTF-8 (unchanged, not tested for
// existence, empty included); "config.toml" beside the executable when an
// entry of any kind is there; the first "config.toml" in the current
// directory or one of its ancestors (the root included); the bare
// "config.toml".
std::string find_config_path(const ConfigLookup& places);
// The same with the process's own environment, /proc/self/exe and cwd.
std::string find_config_path();

// "Failed to read config: {}" and "Failed to parse config: {}".
Error config_read_error(std::string_view cause);
Error config_parse_error(std::string_view cause);

// Reads the file as UTF-8 text and deserializes it.
Result<AppConfig> load_app_config(const std::string& config_path);

// The canonical absolute form of the configuration path's parent directory
// ("." for a path without one); the current directory when that cannot be
// canonicalised (a bare file name's empty parent always fails), "." when the
// current directory is unknown too.
std::string config_base_dir(const std::string& config_path);

// An absolute value (starting with "/") unchanged; otherwise the base and
// the value joined with one "/", not normalised further; an empty value gives
// the base with one trailing "/". No value is special (":memory:" is a name).
std::string resolve_config_path(const std::string& base_dir, const std::string& value);

// Resolves db_path, onnx_path, tokenizer_path, summary_dir and history_dir,
// in that order, in place.
void resolve_config_paths(AppConfig& config, const std::string& base_dir);

}  // namespace quorvel
