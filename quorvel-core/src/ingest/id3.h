// A small reader of ID3v2 tags (versions 2.2, 2.3 and 2.4) at the start of a
// file: the tag's frames in tag order.
//
// Text frames (T***, but not TXXX) carry their text; several values in one
// frame are joined with "/". Comment frames (COMM) carry language,
// description and text. Version 2.2 identifiers of the frames read here are
// given in their later four-character form (TT2 is TIT2, COM is COMM).
// Encrypted and compressed frames, and frames of other kinds, are listed
// without content. Text in ISO-8859-1, UTF-16 or UTF-8 becomes UTF-8;
// malformed sequences become U+FFFD.
//
// Fails with the system's error text when the file cannot be read, and with
// a text of its own when the file holds no readable ID3v2 tag. Any thread may
// call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel::ingest {

struct Id3Frame {
    enum class Kind { Text, Comment, Other };
    std::string id;  // "TIT2", "COMM", ...
    Kind kind = Kind::Other;
    std::string text;  // Text and Comment frames
    std::string language, description;  // Comment frames
};

Result<std::vector<Id3Frame>> read_id3_frames(const std::filesystem::path& path);

// The frames of a tag held in memory (the bytes from the file's start).
Result<std::vector<Id3Frame>> parse_id3_tag(std::string_view bytes);

}  // namespace quorvel::ingest
