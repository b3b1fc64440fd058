/*
 * Reads an ID3v2 tag from the start of a file and turns its frames into Id3Frame values.
 * read_id3_frames reads the ten-byte header, then only as many further bytes as the header's size
 * announces, and hands them to parse_id3_tag. That function checks the header, undoes whole-tag
 * unsynchronisation and skips any extended header. It then walks the frame headers until it meets
 * padding, an invalid identifier or a frame that would run past the tag. decode_frame recognises
 * text and comment frames and decodes their strings to UTF-8 through split_strings and
 * decode_string; other frames keep only their identifier.
 */
#include "ingest/id3.h"
#include "ingest/text.h"
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

// The tag header is "ID3", the major version, the revision, the flags, and four size bytes at
// offsets 6 to 9.
constexpr std::size_t kHeaderSize = 10;

// Takes seven bits from each byte, most significant byte first, so the result has at most 28 bits;
// bytes 00 00 02 37 give 2·128 + 55 = 311.
std::uint32_t syncsafe(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 21) | (std::uint32_t{p[1]} << 14) | (std::uint32_t{p[2]} << 7) | p[3];
}

// A plain big-endian 32-bit number, used for ID3v2.3 frame sizes and extended-header sizes.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Undoes unsynchronisation: every FF 00 becomes FF.
std::string resync(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += data[i];
        // Only the zero after an FF is skipped, so FF 00 00 becomes FF 00, and an FF at the very
        // end stays as it is.
        if (static_cast<unsigned char>(data[i]) == 0xFF && i + 1 < data.size() && data[i + 1] == '\0') ++i;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    // Each ISO-8859-1 byte is its own code point, so byte 0xE9 becomes the two UTF-8 bytes of
    // U+00E9.
    for (char ch : s) append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

// One string in the given encoding. A UTF-16 string may open with its own
// byte-order mark, which also holds for the frame's later strings that have
// none (writers often mark only the first value); `big_endian` carries that
// order from string to string and starts as big-endian.
std::string decode_string(unsigned char encoding, std::string_view s, bool& big_endian) {
    switch (encoding) {
    case 0:
        return latin1_to_utf8(s);
    case 1:
    case 2: {
        if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFF && static_cast<unsigned char>(s[1]) == 0xFE) {
            big_endian = false;
            s.remove_prefix(2);
        } else if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFE &&
                   static_cast<unsigned char>(s[1]) == 0xFF) {
            big_endian = true;
            s.remove_prefix(2);
        }
        // Without a mark, the order already held in big_endian is used, so a marked first string
        // sets the order for the unmarked strings after it.
        return decode_utf16(s, big_endian);
    }
    default:
        // Encoding 3 is UTF-8; the callers pass no value above 3.
        return utf8_lossy(s);
    }
}

// Splits at the encoding's terminator (one zero byte, or two aligned ones
// for UTF-16).
std::vector<std::string_view> split_strings(unsigned char encoding, std::string_view s) {
    std::vector<std::string_view> parts;
    // UTF-16 terminators are looked for only at even offsets, so the zero second byte of one
    // character and the zero first byte of the next are not taken for a terminator.
    const bool wide = encoding == 1 || encoding == 2;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        if (wide) {
            if (i + 1 < s.size() && s[i] == '\0' && s[i + 1] == '\0') {
                parts.push_back(s.substr(start, i - start));
                i += 2;
                start = i;
            } else {
                i += 2;
            }
        } else if (s[i] == '\0') {
            parts.push_back(s.substr(start, i - start));
            start = ++i;
        } else {
            ++i;
        }
    }
    // The text after the last terminator is always added, even when empty, so the result has at
    // least one part: "a\0b\0" gives "a", "b" and "".
    parts.push_back(s.substr(start < s.size() ? start : s.size()));
    return parts;
}

// The text of a text frame's data: its values without the empty ones that
// trailing terminators leave, joined with "/".
std::string text_frame_text(unsigned char encoding, std::string_view body, bool& big_endian) {
    // Only trailing empty values are dropped: "a\0\0b\0" in Latin-1 splits into "a", "", "b" and
    // "", so the text is "a//b".
    std::vector<std::string_view> parts = split_strings(encoding, body);
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '/';
        text += decode_string(encoding, parts[i], big_endian);
    }
    return text;
}

bool valid_frame_id(std::string_view id) {
    for (char c : id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string frame_id_v23(std::string_view v22) {
    static const std::pair<std::string_view, std::string_view> kIds[] = {
        {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TYE", "TYER"}, {"TCO", "TCON"}, {"COM", "COMM"},
    };
    for (const auto& [old_id, id] : kIds) {
        if (v22 == old_id) return std::string(id);
    }
    return std::string(v22);
}

Id3Frame decode_frame(std::string id, std::string_view data) {
    Id3Frame frame;
    frame.id = std::move(id);
    // Four-character identifiers come from 2.3 and 2.4 tags and three-character ones from 2.2; the
    // user-defined TXXX and TXX stay Other.
    const bool text = frame.id.size() == 4 ? frame.id[0] == 'T' && frame.id != "TXXX"
                                           : frame.id[0] == 'T' && frame.id != "TXX";
    // The first data byte is the encoding; a value above 3 leaves the frame as Other with no text.
    if (text && !data.empty() && static_cast<unsigned char>(data[0]) <= 3) {
        frame.kind = Id3Frame::Kind::Text;
        bool big_endian = true;
        frame.text = text_frame_text(static_cast<unsigned char>(data[0]), data.substr(1), big_endian);
    } else if (frame.id == "COMM" && data.size() >= 4 && static_cast<unsigned char>(data[0]) <= 3) {
        const unsigned char encoding = static_cast<unsigned char>(data[0]);
        frame.kind = Id3Frame::Kind::Comment;
        frame.language = latin1_to_utf8(data.substr(1, 3));
        std::vector<std::string_view> parts = split_strings(encoding, data.substr(4));
        bool big_endian = true;
        // parts[0] always exists because split_strings returns at least one part. A byte-order
        // mark on the description also sets the byte order for the text.
        frame.description = decode_string(encoding, parts[0], big_endian);
        std::string_view rest = data.substr(4);
        // The text starts after the description and its one- or two-byte terminator; with no
        // terminator, the offset is the end of the data and the text is empty.
        std::size_t offset = parts.size() > 1 ? parts[0].size() + (encoding == 1 || encoding == 2 ? 2 : 1)
                                              : rest.size();
        frame.text = text_frame_text(encoding, rest.substr(offset), big_endian);
    }
    return frame;
}

}  // namespace

Result<std::vector<Id3Frame>> parse_id3_tag(std::string_view bytes) {
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < kHeaderSize || bytes.substr(0, 3) != "ID3") return fail("no ID3v2 tag found");
    const unsigned major = h[3];
    const unsigned flags = h[5];
    if (major < 2 || major > 4) return fail("unsupported ID3v2 version 2.{}", major);
    // Each syncsafe byte must have its top bit clear; a set bit means the size cannot be read.
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return fail("the ID3v2 tag size is malformed");
    const std::uint32_t size = syncsafe(h + 6);
    // The input holds at least ten bytes here, so the subtraction cannot wrap.
    if (bytes.size() - kHeaderSize < size) return fail("the ID3v2 tag is truncated");
    if (major == 2 && (flags & 0x40)) return fail("compressed ID3v2.2 tags are not supported");

    // A copy, because resync may shorten the bytes and rest must point into the bytes that are
    // parsed.
    std::string body(bytes.substr(kHeaderSize, size));
    // Up to 2.3 unsynchronisation covers the whole tag; in 2.4 each frame.
    if (major < 4 && (flags & 0x80)) body = resync(body);
    std::string_view rest = body;

    if (major >= 3 && (flags & 0x40)) {
        if (rest.size() < 4) return fail("the ID3v2 extended header is truncated");
        const auto* e = reinterpret_cast<const unsigned char*>(rest.data());
        // A 2.3 extended-header size is plain big-endian and leaves out its own four bytes; a 2.4
        // size is syncsafe and counts them.
        std::size_t skip = major == 3 ? std::size_t{be32(e)} + 4 : syncsafe(e);
        if (skip > rest.size()) return fail("the ID3v2 extended header is truncated");
        rest.remove_prefix(skip);
    }

    const std::size_t id_len = major == 2 ? 3 : 4;
    const std::size_t frame_header = major == 2 ? 6 : 10;
    std::vector<Id3Frame> frames;
    while (rest.size() >= frame_header) {
        const auto* f = reinterpret_cast<const unsigned char*>(rest.data());
        std::string_view id = rest.substr(0, id_len);
        if (id[0] == '\0' || !valid_frame_id(id)) break;  // padding, or the end of what is readable
        std::size_t frame_size;
        unsigned frame_flags = 0;
        if (major == 2) {
            // A 2.2 frame header is a three-byte identifier and a three-byte big-endian size, with
            // no flags.
            frame_size = (std::size_t{f[3]} << 16) | (std::size_t{f[4]} << 8) | f[5];
        } else {
            frame_size = major == 4 ? syncsafe(f + 4) : be32(f + 4);
            frame_flags = (unsigned{f[8]} << 8) | f[9];
        }
        // A frame that claims more bytes than remain ends the walk; the frames already read are
        // kept.
        if (frame_size > rest.size() - frame_header) break;
        std::string_view data = rest.substr(frame_header, frame_size);
        // The walk moves past the frame before it is decoded, so the later continue for unreadable
        // frames still advances.
        rest.remove_prefix(frame_header + frame_size);

        // Only 2.2 identifiers are mapped, and unmapped ones keep their three characters, so
        // decode_frame must handle both lengths.
        std::string id_text = major == 2 ? frame_id_v23(id) : std::string(id);
        bool readable = true;
        std::string unsynced;
        if (major == 3) {
            if (frame_flags & 0x00C0) readable = false;  // compressed or encrypted
            if (frame_flags & 0x0020) data.remove_prefix(data.empty() ? 0 : 1);  // group id
        } else if (major == 4) {
            if (frame_flags & 0x000C) readable = false;  // compressed or encrypted
            if (frame_flags & 0x0040) data.remove_prefix(data.empty() ? 0 : 1);  // group id
            // The four data-length bytes are dropped, or all of the data if fewer than four
            // remain.
            if (frame_flags & 0x0001) data.remove_prefix(data.size() < 4 ? data.size() : 4);  // data length
            // In 2.4, unsynchronisation is undone frame by frame, after the group and length bytes
            // are removed, when either the frame's flag or the tag's flag asks for it. unsynced
            // owns the bytes that data then points into.
            if ((frame_flags & 0x0002) || (flags & 0x80)) {
                unsynced = resync(data);
                data = unsynced;
            }
        }
        // Such frames are listed with their identifier only, as Other.
        if (!readable) {
            Id3Frame other;
            other.id = std::move(id_text);
            frames.push_back(std::move(other));
            continue;
        }
        frames.push_back(decode_frame(std::move(id_text), data));
    }
    return frames;
}

Result<std::vector<Id3Frame>> read_id3_frames(const std::filesystem::path& path) {
    Result<int> opened = open_for_reading(path);
    QUORVEL_RETURN_IF_ERROR(opened);
    const int fd = *opened;
    // The header first, then exactly the tag it announces.
    std::string bytes;
    std::size_t wanted = kHeaderSize;
    // A 64 KiB stack buffer; each read asks for no more than what is still wanted.
    char buffer[1 << 16];
    while (bytes.size() < wanted) {
        std::size_t ask = std::min(sizeof buffer, wanted - bytes.size());
        ssize_t got = ::read(fd, buffer, ask);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            ::close(fd);
            return Error{os_error_text(err)};
        }
        // End of file ends the loop early, and parse_id3_tag then reports a missing or truncated
        // tag.
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Reads ask for at most what is still wanted, so the total stops at exactly ten bytes
        // once. Only then, and only for an "ID3" header, is the tag size added; otherwise the loop
        // ends at ten bytes.
        if (bytes.size() == kHeaderSize && wanted == kHeaderSize && bytes.starts_with("ID3")) {
            const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
            // The mask keeps the addition below 256 MiB even when size bytes have their top bit
            // set, which parse_id3_tag then rejects.
            wanted += syncsafe(h + 6) & 0x0FFFFFFF;
        }
    }
    ::close(fd);
    return parse_id3_tag(bytes);
}

}  // namespace quorvel::ingest
