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

#include "quorvel/config.h"
#include "quorvel/result.h"

namespace quorvel {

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

// Reads the file as UTF-8 text and the four tables from it (key form or array
// form; every key required but embed_batch_size, 128 when absent; unknown
// keys and tables ignored). A parse failure's cause is a position report
// (where, the line, carets, the message), each line ending with a line feed.
Result<AppConfig> load_app_config(const std::string& config_path);

// The canonical absolute form of the configuration path's parent directory
// ("." for a path without one); the current directory when that cannot be
// canonicalised (a bare file name's empty parent always fails), "." when the
// current directory is unknown too.
std::string config_base_dir(const std::string& config_path);

// Resolves db_path, onnx_path, tokenizer_path, summary_dir and history_dir,
// in that order, in place: an absolute value (starting with "/") stays as it
// is, any other is joined to the base with one "/" (an empty value gives the
// base and a trailing "/"); nothing is normalised.
void resolve_config_paths(AppConfig& config, const std::string& base_dir);

}  // namespace quorvel
