// The page's files, compiled into the program Brotli-compressed.
//
// A constant table; any thread may read it. web_asset_bytes returns the
// decompressed bytes or an Error when the stored data is corrupt.
#pragma once

#include <string>
#include <string_view>

#include "quorvel/result.h"

namespace quorvel::ui {

struct WebAsset {
    std::string_view path;       // without a leading "/", e.g. "index.html"
    std::string_view mime_type;  // e.g. "text/html"
    std::string_view brotli;     // the compressed bytes
};

// The asset stored under `path` (no leading "/"), or nullptr.
const WebAsset* find_web_asset(std::string_view path);

// The asset's original bytes.
Result<std::string> web_asset_bytes(const WebAsset& asset);

}  // namespace quorvel::ui
