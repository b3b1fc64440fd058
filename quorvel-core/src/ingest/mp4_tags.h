// A small reader of the metadata item list of MP4 / M4A files
// (moov/udta/meta/ilst): the items in file order, each keyed by its
// four-byte code ("\xA9nam" for the title, "gnre", ...) with its data values
// (type indicator and payload).
//
// Fails with the system's error text when the file cannot be read, and with a
// text of its own when it is no MP4 file (no leading ftyp box, no moov box, a
// box that runs past its parent). A file without an item list gives no items.
// Any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel::ingest {

struct Mp4Data {
    std::uint32_t type = 0;  // well-known type: 0 implicit, 1 UTF-8, 2 UTF-16, 21 signed integer, ...
    std::string payload;
};

struct Mp4Item {
    std::string code;  // four bytes
    std::vector<Mp4Data> values;
};

Result<std::vector<Mp4Item>> read_mp4_items(const std::filesystem::path& path);

}  // namespace quorvel::ingest
