// The chunker: cuts one text into overlapping windows of characters.
//
// Characters are Unicode scalar values (a character outside the Basic
// Multilingual Plane counts as one; a letter and its combining mark count as
// two). Window k covers the scalar values k*step up to the smaller of
// k*step + chunk_size and the text's length, step = chunk_size - chunk_overlap;
// the last window ends at the text's end. An empty text gives no windows; a
// text of at most chunk_size characters gives itself as the only window.
//
// Settings that leave no room to advance (chunk_overlap >= chunk_size) are
// answered soundly: with chunk_size 0 the whole text is one window, otherwise
// the windows are chunk_size characters long and do not overlap (step =
// chunk_size), so the text is still covered exactly once.
//
// A pure function: any thread may call it; it never fails. Text that is not
// valid UTF-8 is repaired first (U+FFFD per ill-formed sequence).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ingest {

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size,
                                    std::uint64_t chunk_overlap);

}  // namespace quorvel::ingest
