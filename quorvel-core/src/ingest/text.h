// Text documents (txt, md, htm, html) and the decoding of file bytes.
//
// - decode_text: UTF-8 (a leading UTF-8 byte-order mark dropped) when the
//   bytes are valid UTF-8; otherwise by byte-order mark UTF-8, UTF-16LE or
//   UTF-16BE, and Shift_JIS without one, each as the WHATWG decoders do.
//   Every malformed sequence becomes U+FFFD. It fails only when the bytes
//   need the Shift_JIS decoder and the system's CP932 converter, from which
//   its table is built, cannot be opened ("cannot decode Shift_JIS: ...").
// - html_to_text: one line per non-blank text node, in document order,
//   nothing from script, style and noscript subtrees.
// - markdown_to_text: the text of a CommonMark document without its markup.
// - read_text_document: the file's chunks, source kind "text", all stamped
//   with one clock reading; "Failed to read {path}: {cause}" when the file
//   cannot be read or decoded, or is larger than the limit of its kind
//   (kFileTextBudget, kMaxHtmlBytes, kMaxMarkdownBytes); no chunks when its readable text
//   is blank.
// Pure functions of their input; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel::ingest {

Result<std::string> decode_text(std::string_view bytes);
// decode_text with the Shift_JIS table built from the named iconv converter
// instead of CP932: lets a test see what a system without it gives.
Result<std::string> decode_text_with_converter(std::string_view bytes, const char* converter);
// UTF-16 without byte-order mark to UTF-8 by the WHATWG decoder's rules: an
// unpaired surrogate and an odd last byte each become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);
std::string html_to_text(std::string_view html);
std::string markdown_to_text(std::string_view markdown);

Result<std::vector<Chunk>> read_text_document(const std::filesystem::path& path,
                                              std::uint64_t chunk_size,
                                              std::uint64_t chunk_overlap);

}  // namespace quorvel::ingest
