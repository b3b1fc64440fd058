// Dispatch of one file to its reader, and what the readers share.
#include "base/file_io.h"
#include "quorvel/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "ingest/pdf.h"
#include "ingest/readers.h"
#include "ingest/text.h"
#include "ingest/chunker.h"
#include "quorvel/clock.h"
#include "quorvel/text_util.h"

namespace quorvel {

namespace {

// True when ext equals one entry exactly. The comparison is case-sensitive, so callers must pass
// the lower-cased form that file_extension gives.
template <std::size_t N>
bool one_of(std::string_view ext, const std::string_view (&list)[N]) {
    for (std::string_view e : list) {
        if (ext == e) return true;
    }
    return false;
}

// These lists, and the single names "pdf" and "sql", are tested in the same order by
// source_type_for_extension and read_by_extension, so both map an extension the same way.
constexpr std::string_view kText[] = {"md", "txt", "htm", "html"};
constexpr std::string_view kSpreadsheet[] = {"csv", "xlsx", "ods"};
constexpr std::string_view kSqlite[] = {"db", "sqlite", "sqlite3"};
constexpr std::string_view kAudio[] = {"mp3", "m4a", "flac", "ogg", "wav"};
constexpr std::string_view kImage[] = {"jpg", "jpeg", "png", "tif", "tiff", "webp"};
constexpr std::string_view kVideo[] = {"mp4", "mkv", "mov", "avi"};

}  // namespace

std::string file_extension(const std::filesystem::path& path) {
    // The last component, ignoring empty and "." components, as path
    // components are counted ("dir/" and "dir/." name "dir").
    std::string_view s = path.native();
    std::string_view name;
    // Components are taken from the right: "docs/notes.md/." yields "", then ".", then "notes.md".
    while (!s.empty()) {
        std::size_t slash = s.rfind('/');
        std::string_view part = slash == std::string_view::npos ? s : s.substr(slash + 1);
        s = slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
        if (part.empty() || part == ".") continue;
        name = part;
        break;
    }
    // ".." names no file and so has no extension; an empty name means the path had no component,
    // as with "" or "/".
    if (name.empty() || name == "..") return "";

    std::size_t dot = name.rfind('.');
    // A dot only at the start, as in ".env", gives no extension, while "..hidden" gives "hidden"
    // because its last dot is at position 1.
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string_view ext = name.substr(dot + 1);
    // "trailingdot." has an empty extension, and bytes that are not valid UTF-8 give none.
    if (ext.empty() || !is_valid_utf8(ext)) return "";

    bool ascii = true;
    for (char c : ext) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    // ASCII-only extensions are lower-cased byte by byte, without ICU.
    if (ascii) {
        for (char c : ext) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(ext.data(), static_cast<int32_t>(ext.size())));
    // The root locale gives language-neutral full lower-casing, which can change the length: "İ"
    // becomes "i" plus U+0307.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::string ingest::source_type_for_extension(std::string_view ext) {
    if (one_of(ext, kText)) return "text";
    if (ext == "pdf") return "pdf";
    if (one_of(ext, kSpreadsheet)) return "spreadsheet";
    if (ext == "sql") return "sqlite_dump";
    if (one_of(ext, kSqlite)) return "sqlite";
    if (one_of(ext, kAudio)) return "audio";
    if (one_of(ext, kImage)) return "image";
    if (one_of(ext, kVideo)) return "video";
    return "unknown";
}

namespace {

// Extensions are matched exactly as given; anything unmatched, "PDF" included, gives an empty list
// without opening the file.
Result<std::vector<Chunk>> read_by_extension(const std::filesystem::path& path, std::string_view ext,
                                             std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
    using namespace ingest;
    if (one_of(ext, kText)) return read_text_document(path, chunk_size, chunk_overlap);
    if (ext == "pdf") {
        Result<std::string> text = extract_pdf_text(path);
        QUORVEL_RETURN_IF_ERROR(text);
        // PDF and SQLite text arrive as one string and are cut into windows here; the other
        // readers build their chunks themselves.
        return make_chunks(ingest::chunk_text(*text, chunk_size, chunk_overlap), "pdf", path);
    }
    if (one_of(ext, kSpreadsheet)) return read_spreadsheet(path, chunk_size, chunk_overlap);
    if (ext == "sql") return parse_sql_dump(path, chunk_size, chunk_overlap);
    if (one_of(ext, kSqlite)) {
        Result<std::string> text = read_sqlite_database(path);
        QUORVEL_RETURN_IF_ERROR(text);
        // The database text is trimmed before windowing, so surrounding whitespace does not start
        // or end a window.
        return make_chunks(ingest::chunk_text(trimmed(*text), chunk_size, chunk_overlap), "sqlite", path);
    }
    if (one_of(ext, kAudio)) {
        Result<std::string> text = read_audio_metadata(path);
        QUORVEL_RETURN_IF_ERROR(text);
        std::vector<Chunk> chunks;
        // Audio text stays one chunk however long it is, and is never cut to chunk_size.
        chunks.push_back(wrap_audio_text(std::move(*text), path));
        return chunks;
    }
    if (one_of(ext, kImage)) return ingest_image(path);
    if (one_of(ext, kVideo)) return read_video_info(path);
    return std::vector<Chunk>{};
}

}  // namespace

Result<std::vector<Chunk>> ingest_file(const std::filesystem::path& path, std::string_view ext,
                                       std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
    // One file's reader must never end the whole ingestion: whatever it or
    // a library under it throws becomes that file's error.
    try {
        return read_by_extension(path, ext, chunk_size, chunk_overlap);
    } catch (const std::bad_alloc&) {
        return fail("Failed to read {}: out of memory", path_text(path));
    } catch (const std::exception& e) {
        return fail("Failed to read {}: {}", path_text(path), e.what());
    } catch (...) {
        return fail("Failed to read {}: unknown error", path_text(path));
    }
}

namespace ingest {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return read_file_bytes(path, max_bytes);
}

std::string text_budget_exceeded(std::string_view what) {
    // The budget is in bytes; shifting right by 20 gives MiB, so a budget of 1 << 28 bytes reads
    // "256 MiB".
    return fmt::format("{} exceeds the limit of {} MiB", what, kFileTextBudget >> 20);
}

namespace {

// One chunk per window; `stamp` null means one clock reading per chunk.
std::vector<Chunk> assemble_chunks(std::vector<std::string> windows, std::string_view source_type,
                                   const std::filesystem::path& path, const std::string* stamp) {
    std::vector<Chunk> chunks;
    chunks.reserve(windows.size());
    const std::string file = path_text(path);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Chunk c;
        c.id = 0;
        c.source_type = std::string(source_type);
        c.file_path = file;
        // chunk_index is the window's position, counted from 0.
        c.chunk_index = static_cast<std::int64_t>(i);
        c.content = std::move(windows[i]);
        // With a stamp, every chunk of the file gets the same time; without one, each chunk reads
        // the clock, so times may differ across a file's chunks.
        c.ingested_at = stamp != nullptr ? *stamp : now_unix_seconds();
        chunks.push_back(std::move(c));
    }
    return chunks;
}

}  // namespace

std::vector<Chunk> make_chunks(std::vector<std::string> windows, std::string_view source_type,
                               const std::filesystem::path& path, const std::string& ingested_at) {
    return assemble_chunks(std::move(windows), source_type, path, &ingested_at);
}

std::vector<Chunk> make_chunks(std::vector<std::string> windows, std::string_view source_type,
                               const std::filesystem::path& path) {
    return assemble_chunks(std::move(windows), source_type, path, nullptr);
}

Chunk wrap_audio_text(std::string text, const std::filesystem::path& path) {
    Chunk c;
    c.id = 0;
    c.source_type = "audio";
    c.file_path = path_text(path);
    c.chunk_index = 0;
    c.content = std::move(text);
    // An audio chunk always takes its own clock reading.
    c.ingested_at = now_unix_seconds();
    return c;
}

Result<std::vector<Chunk>> ingest_image(const std::filesystem::path& path) {
    struct stat st {};
    // stat only tells a missing image from a present one; either way the result is an error.
    if (::stat(path.c_str(), &st) != 0) return fail("Image file not found: {}", path_text(path));
    return fail("OCR processing not yet implemented for file: {}", path_text(path));
}

}  // namespace ingest

}  // namespace quorvel
