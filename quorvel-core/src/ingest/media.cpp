/*
 * Turns audio and video files into searchable text. read_audio_metadata picks a tag reader by
 * lower-case extension. MP3 frames and M4A items are each reduced to an AudioTags record, which
 * audio_text renders as labelled lines, or as the bare file name when the record is empty.
 * read_video_info builds one chunk from three parts: the path, the JSON that ffprobe prints for a
 * regular file, and the cue text of a same-named .srt file run through subtitle_text. Calls are
 * independent; the only shared state is the constant genre table.
 */
#include "ingest/media.h"
#include "ingest/text.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include <unicode/uchar.h>

#include "ingest/id3.h"
#include "ingest/mp4_tags.h"
#include "ingest/program.h"
#include "ingest/readers.h"
#include "quorvel/ingest.h"
#include "quorvel/clock.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

// Names of the numeric MP4 genre codes 1 to 80.
constexpr std::string_view kGenres[] = {
    "Blues", "Classic rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip,-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "Rhythm and Blues", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient",
    "Trip-Hop", "Vocal", "Jazz & Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House",
    "Game", "Sound clip", "Gospel", "Noise", "Alternative Rock", "Bass", "Soul", "Punk", "Space",
    "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult",
    "Gangsta", "Top 41", "Christian Rap", "Pop/Funk", "Jungle", "Native US", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Show tunes", "Trailer", "Lo,-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka",
    "Retro", "Musical", "Rock \u2019n\u2019 Roll", "Hard Rock",
};
// read_m4a_tags indexes this table with code - 1 for codes 1 to 80, so it must hold exactly that
// many names, in code order.
static_assert(std::size(kGenres) == 80);

// Only asks whether stat succeeds, following links. Read permission is not checked, so a file that
// exists but cannot be opened still passes this check.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The path's last component as text; "" for a path ending in ".." or a root.
std::string file_name_text(const std::filesystem::path& path) {
    std::string_view s = path.native();
    // Walks components from the end, dropping empty and "." ones: "a/b/" and "a/b/." both yield
    // "b", while "/" runs out of parts and yields "".
    while (!s.empty()) {
        std::size_t slash = s.rfind('/');
        std::string_view part = slash == std::string_view::npos ? s : s.substr(slash + 1);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
        if (part.empty() || part == ".") continue;
        // A trailing ".." names no file of its own, so no earlier component is used in its place.
        if (part == "..") return "";
        return utf8_lossy(part);
    }
    return "";
}

// Tag values both readers fill. An absent optional means no line, while an engaged empty string
// still prints its label, as in "タイトル: ".
struct AudioTags {
    std::optional<std::string> title, artist, album, year, genre;
    std::vector<std::string> comments;
};

std::string audio_text(const AudioTags& tags, const std::filesystem::path& path) {
    std::vector<std::string> lines;
    if (tags.title) lines.push_back("タイトル: " + *tags.title);
    if (tags.artist) lines.push_back("アーティスト: " + *tags.artist);
    if (tags.album) lines.push_back("アルバム: " + *tags.album);
    if (tags.year) lines.push_back("年: " + *tags.year);
    if (tags.genre) lines.push_back("ジャンル: " + *tags.genre);
    // Every comment gets its own line, in the order the reader collected them, after the five
    // single-value fields.
    for (const std::string& c : tags.comments) lines.push_back("コメント: " + c);
    // Only the file name is used here, not the whole path, unlike the flac/ogg/wav message in
    // read_audio_metadata.
    if (lines.empty()) return "Audio file: " + file_name_text(path);
    std::string text;
    // Lines are joined by single line breaks, with none at the end.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// The year of a TYER text: leading "0"s dropped, the rest a signed 32-bit
// decimal integer ("+" or "-" allowed), written back in decimal.
std::optional<std::string> id3_year(std::string_view text) {
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    // Zeros are stripped before the sign is read, so they are only dropped here from an unsigned
    // text. "-0005" keeps its zeros at this point and loses them by value, giving "-5"; "0000"
    // becomes empty and is rejected below.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Stopping just past 2147483648 keeps value far from int64 overflow on long inputs, while
        // still letting "-2147483648" through to the range check below.
        if (value > std::int64_t{2147483648}) return std::nullopt;
    }
    if (negative) value = -value;
    // After negation this rejects only +2147483648, the one value the loop lets through that int32
    // cannot hold.
    if (value > 2147483647 || value < -2147483648LL) return std::nullopt;
    // to_string re-renders the number, so "+12" becomes "12".
    return std::to_string(value);
}

Result<std::string> read_mp3_tags(const std::filesystem::path& path) {
    Result<std::vector<Id3Frame>> frames = read_id3_frames(path);
    if (!frames) return fail("Failed to read ID3 tag: {}", frames.error());
    // Only the first frame with the id counts. If that frame is not a text frame the field stays
    // absent, even when a later frame with the same id is text.
    auto first_text = [&](std::string_view id) -> std::optional<std::string> {
        for (const Id3Frame& f : *frames) {
            if (f.id == id) {
                if (f.kind == Id3Frame::Kind::Text) return f.text;
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    AudioTags tags;
    tags.title = first_text("TIT2");
    tags.artist = first_text("TPE1");
    tags.album = first_text("TALB");
    // A TYER that does not parse as an integer leaves the year absent, and no other frame is
    // consulted for it.
    if (std::optional<std::string> year = first_text("TYER")) tags.year = id3_year(*year);
    tags.genre = first_text("TCON");
    // Comments come from every comment frame in tag order, skipping empty texts; only f.text is
    // used, so a comment's description never reaches the output.
    for (const Id3Frame& f : *frames) {
        if (f.kind == Id3Frame::Kind::Comment && !f.text.empty()) tags.comments.push_back(f.text);
    }
    return audio_text(tags, path);
}

// The text of a UTF-8 (type 1) or UTF-16 (type 2) data value.
std::optional<std::string> mp4_text(const Mp4Data& d) {
    // Any other type yields nullopt, so callers can move on to the item's next value.
    if (d.type == 1) return utf8_lossy(d.payload);
    if (d.type == 2) return decode_utf16(d.payload, true);
    return std::nullopt;
}

Result<std::string> read_m4a_tags(const std::filesystem::path& path) {
    Result<std::vector<Mp4Item>> items = read_mp4_items(path);
    if (!items) return fail("Failed to read M4A tag: {}", items.error());
    // Returns a pointer into *items, valid while items lives. As on the MP3 path, only the first
    // item with a code is considered.
    auto first_item = [&](std::string_view code) -> const Mp4Item* {
        for (const Mp4Item& item : *items) {
            if (item.code == code) return &item;
        }
        return nullptr;
    };
    auto first_text = [&](std::string_view code) -> std::optional<std::string> {
        const Mp4Item* item = first_item(code);
        if (item == nullptr) return std::nullopt;
        // Within that one item the first value of type 1 or 2 wins, so a leading non-text value is
        // skipped but an empty text value still counts.
        for (const Mp4Data& d : item->values) {
            if (std::optional<std::string> text = mp4_text(d)) return text;
        }
        return std::nullopt;
    };
    AudioTags tags;
    tags.title = first_text("\xA9nam");
    tags.artist = first_text("\xA9" "ART");
    tags.album = first_text("\xA9" "alb");
    tags.year = first_text("\xA9" "day");
    if (const Mp4Item* gnre = first_item("gnre")) {
        for (const Mp4Data& d : gnre->values) {
            // Only a two-byte value of type 0 or 21 is read as a numeric genre, and the first such
            // value ends the search whether or not its code is in range. Example: payload 00 0E
            // gives code 14, and the name is kGenres[13], "Pop".
            if (d.payload.size() == 2 && (d.type == 0 || d.type == 21)) {
                unsigned code = (unsigned{static_cast<unsigned char>(d.payload[0])} << 8) |
                                static_cast<unsigned char>(d.payload[1]);
                // A code of 0 or above 80 leaves genre empty, so the text genre below can supply
                // it.
                if (code >= 1 && code <= 80) tags.genre = std::string(kGenres[code - 1]);
                break;
            }
        }
    }
    // The text genre is consulted only when no numeric code resolved to a name.
    if (!tags.genre) tags.genre = first_text("\xA9gen");
    // Unlike the single-value fields, every decodable, non-empty value of the first comment item
    // becomes its own line.
    if (const Mp4Item* cmt = first_item("\xA9" "cmt")) {
        for (const Mp4Data& d : cmt->values) {
            std::optional<std::string> text = mp4_text(d);
            if (text && !text->empty()) tags.comments.push_back(std::move(*text));
        }
    }
    return audio_text(tags, path);
}

// True for the Unicode general categories decimal digit, letter number and other number, so
// Arabic-Indic digits, Roman numerals and fractions such as ½ all count.
bool is_numeric_char(char32_t c) {
    int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A line opens a cue when, trimmed, it is not empty and all numeric.
bool opens_cue(std::string_view line) {
    std::string_view t = trimmed(line);
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size();) {
        UChar32 c;
        int32_t len = static_cast<int32_t>(t.size());
        int32_t at = static_cast<int32_t>(i);
        // U8_NEXT decodes one code point and advances at; a malformed sequence sets c negative,
        // which makes the line not a cue.
        U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), at, len, c);
        if (c < 0 || !is_numeric_char(static_cast<char32_t>(c))) return false;
        i = static_cast<std::size_t>(at);
    }
    return true;
}

// ffprobe takes an argument that begins with "-" for an option and one that
// begins with "name:" for a protocol; such relative paths are given as "./...".
std::string probe_argument(const std::filesystem::path& path) {
    // An absolute path is returned as is. A colon counts as a protocol prefix only if no slash
    // precedes it; find returns npos when there is no slash, which exceeds any colon position. So
    // "concat:a.mp4" becomes "./concat:a.mp4", while "d/a:b" is unchanged.
    const std::string& p = path.native();
    const std::size_t colon = p.find(':');
    const bool looks_like_url = colon != std::string::npos && p.find('/') > colon;
    if (!p.empty() && p.front() != '/' && (p.front() == '-' || looks_like_url)) return "./" + p;
    return p;
}

}  // namespace

Result<std::string> read_audio_metadata(const std::filesystem::path& path) {
    // Existence is checked before the extension, so a missing flac file is reported as not found
    // rather than described.
    if (!metadata_readable(path)) return fail("Audio file not found: {}", path_text(path));
    // file_extension gives the extension in lower case; the tests expect "wav" from "WAV" and
    // "aac" from "AAC".
    const std::string ext = file_extension(path);
    if (ext == "mp3") return read_mp3_tags(path);
    if (ext == "m4a") return read_m4a_tags(path);
    // These formats are described by path and extension without opening the file.
    if (ext == "flac" || ext == "ogg" || ext == "wav") {
        return fmt::format("Audio file: {} (metadata extraction not yet implemented for {})", path_text(path), ext);
    }
    return fail("Unsupported audio format: {}", ext);
}

std::string subtitle_text(std::string_view srt) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Splits into views of srt without copying. A final line without a line break is kept, and a
    // trailing line break adds no empty line.
    while (start < srt.size()) {
        std::size_t nl = srt.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? srt.size() : nl;
        std::string_view line = srt.substr(start, end - start);
        // A carriage return is removed only when a line break follows it, so CRLF files split like
        // LF files; one on an unterminated last line stays.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    std::string out;
    std::size_t i = 0;
    while (i < lines.size()) {
        // Stray text and extra blank lines between cues are skipped until a line that opens a cue.
        if (!opens_cue(lines[i])) {
            ++i;
            continue;
        }
        i += 2;  // the cue number and its timing line
        // The timing line is skipped unchecked and the skip may pass the end; this loop then ends
        // the cue with no text.
        while (i < lines.size()) {
            std::string_view line = lines[i++];
            if (trimmed(line).empty()) break;
            // Text lines are kept untrimmed and each is followed by a space, so "Hello" and
            // "world" give "Hello world ". A cue with no text adds only its line break, which
            // leaves an empty line in the result.
            out += line;
            out += ' ';
        }
        out += '\n';
    }
    // Trimming removes leading and trailing breaks; for example, a file holding only "7" produces
    // a single line break here and returns empty.
    return std::string(trimmed(out));
}

Result<std::vector<Chunk>> read_video_info(const std::filesystem::path& path) {
    // Uses the default limit declared in media.h.
    return read_video_info(path, kProbeTimeLimit);
}

Result<std::vector<Chunk>> read_video_info(const std::filesystem::path& path,
                                           std::chrono::milliseconds probe_time_limit) {
    if (!metadata_readable(path)) return fail("Video file not found: {}", path_text(path));
    std::string text = "Video file: " + path_text(path) + "\n\n";

    // The probe would wait forever on a named pipe or a device: only
    // regular files are probed.
    struct stat st {};
    // Starts as an error so that a non-regular file falls through to the not-available text below,
    // exactly like a failed run.
    Result<ProgramRun> probe = Error{"not a regular file"};
    // This second stat reads the file type; metadata_readable above only reports whether stat
    // succeeded.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Arguments go as a list, not a shell command, so spaces, quotes and $(...) in a file name
        // reach ffprobe literally.
        probe = run_program("ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                        probe_argument(path)},
                            probe_time_limit);
    }
    // Output is kept only on exit code 0, so partial output from a failing or timed-out probe is
    // dropped.
    if (probe && probe->exit_code == 0) {
        text += "FFprobe output:\n";
        text += utf8_lossy(probe->output);
    } else {
        text += "(FFprobe metadata not available)\n";
    }

    // The subtitle file is the video path with its extension replaced, so clip.mp4 pairs with
    // clip.srt.
    std::filesystem::path srt = path;
    srt.replace_extension("srt");
    if (metadata_readable(srt)) {
        Result<std::string> bytes = read_whole_file(srt);
        // A subtitle file that cannot be read or is not valid UTF-8 is skipped entirely, without
        // even the heading.
        if (bytes && is_valid_utf8(*bytes)) {
            std::string_view subtitles = *bytes;
            // A byte-order mark would hide the first cue number.
            if (subtitles.starts_with("\xEF\xBB\xBF")) subtitles.remove_prefix(3);
            // The heading is written whenever a valid file exists, even if that file holds no
            // cues.
            text += "\n## Subtitles\n";
            text += subtitle_text(subtitles);
        }
    }

    Chunk chunk;
    // Video always yields a single chunk at index 0; id is left at 0 and page stays unset.
    chunk.id = 0;
    chunk.source_type = "video";
    chunk.file_path = path_text(path);
    chunk.chunk_index = 0;
    // Trimming drops the line break after the not-available text when no subtitles follow.
    chunk.content = std::string(trimmed(text));
    chunk.ingested_at = now_unix_seconds();
    return std::vector<Chunk>{std::move(chunk)};
}

}  // namespace quorvel::ingest
