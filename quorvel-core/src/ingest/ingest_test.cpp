/*
 * Tests file_extension, source_type_for_extension and ingest_file from end to end, writing their
 * inputs into a ScratchDir. The cases cover how extensions are found and lower-cased, and which
 * reader each extension reaches. They check the text and chunk fields those readers give, and that
 * named pipes fail at once instead of blocking. They also check that an exception inside a reader,
 * out of memory included, becomes the file's error, and that the fixture files still give the
 * chunk text recorded for them as hashes.
 */
#include "quorvel/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ingest/readers.h"
#include "testing/pdf_builder.h"
#include "testing/scratch_dir.h"

namespace quorvel {
namespace {

using testing::ScratchDir;
using ::testing::HasSubstr;

// Each case pairs a path with its expected extension; the last dot of the last component that is
// neither empty nor "." decides.
TEST(FileExtension, LowerCasedExtensionOfTheFileName) {
    struct Case {
        std::string path, ext;
    } cases[] = {
        {"report.PDF", "pdf"},
        {"backup.tar.gz", "gz"},
        {"..hidden", "hidden"},
        {"dir/Photo.JpG", "jpg"},
        {"README", ""},
        {"Makefile", ""},
        {".gitignore", ""},
        {".env", ""},
        {"trailingdot.", ""},
        {"a.b/noext", ""},
        {"docs/notes.md/", "md"},
        {"docs/notes.md/.", "md"},
        {"..", ""},
        {"dir/..", ""},
        {"/", ""},
        {"", ""},
        {".", ""},
        {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ -> été, full Unicode lower-casing
        {"x.\xC4\xB0", "i\xCC\x87"},                    // İ -> i + combining dot above
        {"bad.\xFF" "txt", ""},                          // not valid Unicode: no extension
        {"\xFF.txt", "txt"},
    };
    // The path is streamed on failure so that the failing case is named.
    for (const Case& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

TEST(FileExtension, SourceKindsByExtension) {
    // Extensions are matched as given, so "JPG" and "Md" are unknown here even though
    // file_extension would lower-case them first.
    const std::pair<std::string, std::vector<std::string>> table[] = {
        {"text", {"md", "txt", "htm", "html"}},
        {"pdf", {"pdf"}},
        {"spreadsheet", {"csv", "xlsx", "ods"}},
        {"sqlite_dump", {"sql"}},
        {"sqlite", {"db", "sqlite", "sqlite3"}},
        {"audio", {"mp3", "m4a", "flac", "ogg", "wav"}},
        {"image", {"jpg", "jpeg", "png", "tif", "tiff", "webp"}},
        {"video", {"mp4", "mkv", "mov", "avi"}},
        {"unknown", {"", "xls", "JPG", "Md", "docx", "gz"}},
    };
    for (const auto& [kind, exts] : table) {
        for (const std::string& ext : exts) EXPECT_EQ(ingest::source_type_for_extension(ext), kind) << ext;
    }
}

TEST(IngestFile, UnknownExtensionsGiveNothingWithoutTouchingTheFile) {
    // The missing path shows that the unknown branch opens nothing, since any reader would fail on
    // it.
    for (const char* ext : {"JPG", "Md", "xls", "", "PDF"}) {
        Result<std::vector<Chunk>> chunks = ingest_file("/nonexistent/file", ext, 100, 10);
        ASSERT_TRUE(chunks) << ext;
        EXPECT_TRUE(chunks->empty()) << ext;
    }
}

TEST(IngestFile, ImagesAreAlwaysRefused) {
    ScratchDir dir;
    auto photo = dir.write("photo.png", "\x89PNG\r\n\x1a\n");
    // Every image extension fails: a present file gets the OCR message and a missing one gets the
    // not-found message.
    for (const char* ext : {"jpg", "jpeg", "png", "tif", "tiff", "webp"}) {
        Result<std::vector<Chunk>> readable = ingest_file(photo, ext, 100, 10);
        ASSERT_FALSE(readable);
        EXPECT_EQ(readable.error(), "OCR processing not yet implemented for file: " + photo.string());
    }
    Result<std::vector<Chunk>> missing = ingest_file(dir.path() / "gone.png", "png", 100, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Image file not found: " + (dir.path() / "gone.png").string());
}

TEST(IngestFile, PdfTextBecomesNumberedChunksUnderTheGivenPath) {
    ScratchDir dir;
    std::vector<std::string> lines;
    // Twelve sentences of 32 bytes each, about 390 bytes, with windows of 100 overlapping by 20,
    // are why at least four chunks are expected.
    for (int i = 0; i < 12; ++i) lines.push_back("Sentence number " + std::to_string(i) + " of the report.");
    auto absolute = dir.write("report.pdf", testing::build_pdf({{{testing::pdf_text_lines(lines)}}}));
    // A relative path stays as it was handed in.
    const std::filesystem::path relative = std::filesystem::relative(absolute);
    ASSERT_TRUE(relative.is_relative());

    Result<std::vector<Chunk>> chunks = ingest_file(relative, "pdf", 100, 20);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_GE(chunks->size(), 4u);
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const Chunk& c = (*chunks)[i];
        EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(c.source_type, "pdf");
        // file_path keeps the relative path as it was given; it is not made absolute.
        EXPECT_EQ(c.file_path, relative.string());
        EXPECT_FALSE(c.page.has_value());
        EXPECT_FALSE(c.ingested_at.empty());
    }
    // Only the first 30 bytes are compared, so the test does not depend on where the first window
    // ends.
    EXPECT_EQ(chunks->front().content.substr(0, 30), "Sentence number 0 of the repor");

    // An image-only PDF yields too little text and fails with the scanned message instead of
    // giving empty chunks.
    Result<std::vector<Chunk>> scanned =
        ingest_file(dir.write("scan.pdf", testing::build_pdf({{{testing::pdf_image_only()}}})), "pdf", 100, 20);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), "PDF appears to be scanned (insufficient text extracted). OCR support needed.");
}

TEST(IngestFile, TextDocumentsGoThroughTheTextReader) {
    ScratchDir dir;
    for (const char* ext : {"txt", "md", "htm", "html"}) {
        // The spaces around the word check that the text reader trims its text.
        auto path = dir.write(std::string("doc.") + ext, "  word  ");
        Result<std::vector<Chunk>> chunks = ingest_file(path, ext, 100, 10);
        ASSERT_TRUE(chunks) << ext;
        ASSERT_EQ(chunks->size(), 1u) << ext;
        EXPECT_EQ((*chunks)[0].content, "word");
        EXPECT_EQ((*chunks)[0].source_type, "text");
    }
    // Text of only whitespace succeeds with no chunks, not with one empty chunk.
    Result<std::vector<Chunk>> blank = ingest_file(dir.write("blank.txt", " \n \n"), "txt", 100, 10);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
}

TEST(IngestFile, TablesGoThroughTheirReaders) {
    ScratchDir dir;
    Result<std::vector<Chunk>> csv = ingest_file(dir.write("t.csv", "h1,h2\na,b\n"), "csv", 100, 10);
    ASSERT_TRUE(csv) << csv.error();
    ASSERT_EQ(csv->size(), 1u);
    // The header row "h1,h2" does not appear in the text; the data row's fields are joined with "
    // | ".
    EXPECT_EQ((*csv)[0].content, "a | b");
    EXPECT_EQ((*csv)[0].source_type, "spreadsheet");

    Result<std::vector<Chunk>> ods = ingest_file(dir.write("t.ods", "x"), "ods", 100, 10);
    ASSERT_FALSE(ods);
    EXPECT_EQ(ods.error(), "ODS format not yet supported");

    Result<std::vector<Chunk>> dump =
        ingest_file(dir.write("d.sql", "CREATE TABLE t (x);\nINSERT INTO t VALUES (1);\n"), "sql", 100, 10);
    ASSERT_TRUE(dump) << dump.error();
    ASSERT_EQ(dump->size(), 1u);
    // The dump's table appears under a "## Table:" heading, followed by its row values.
    EXPECT_EQ((*dump)[0].content, "## Table: t\n1");
    EXPECT_EQ((*dump)[0].source_type, "sqlite_dump");

    const auto db_path = dir.path() / "data.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE fruit (name); INSERT INTO fruit VALUES ('apple');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // One database file read under each SQLite extension gives the same text.
    for (const char* ext : {"db", "sqlite", "sqlite3"}) {
        Result<std::vector<Chunk>> chunks = ingest_file(db_path, ext, 100, 10);
        ASSERT_TRUE(chunks) << chunks.error();
        ASSERT_EQ(chunks->size(), 1u);
        EXPECT_EQ((*chunks)[0].content, "## Table: fruit\nColumns: name\napple");  // trimmed
        EXPECT_EQ((*chunks)[0].source_type, "sqlite");
    }

    // A database without tables has an empty text and so no chunks.
    const auto empty_db = dir.path() / "empty.db";
    ASSERT_EQ(sqlite3_open(empty_db.c_str(), &db), SQLITE_OK);
    // Setting user_version writes a database file that has no tables.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Result<std::vector<Chunk>> none = ingest_file(empty_db, "db", 100, 10);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(IngestFile, AudioAndVideoGiveOneChunkWhateverTheirLength) {
    ScratchDir dir;
    // An ID3v2.3 tag whose title alone is far longer than the chunk size.
    const std::string title(300, 'x');
    // The frame header is "TIT2" and a big-endian size 00 00 01 2D, which is 301: one encoding
    // byte plus 300 title bytes, with the char cast of 301 giving 0x2D. Two zero flag bytes and
    // encoding 0 (ISO-8859-1) follow, then the title.
    const std::string frame = "TIT2" + std::string("\0\0\x01", 3) + static_cast<char>(title.size() + 1) +
                              std::string(2, '\0') + std::string(1, '\0') + title;
    // The tag size is 311 (the ten-byte frame header plus 301), written as the syncsafe bytes 00
    // 00 02 37, since 311 = 2·128 + 55.
    const std::string size{0, 0, static_cast<char>(frame.size() >> 7), static_cast<char>(frame.size() & 0x7F)};
    // The header is "ID3", version 3, revision 0, with no flags.
    auto mp3 = dir.write("long.mp3", "ID3" + std::string("\x03\0\0", 3) + size + frame);
    // chunk_size 50 is far below the 300-byte title, yet one chunk holds all of it.
    Result<std::vector<Chunk>> audio = ingest_file(mp3, "mp3", 50, 10);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->size(), 1u);
    EXPECT_EQ((*audio)[0].content, "タイトル: " + title);
    EXPECT_EQ((*audio)[0].source_type, "audio");
    EXPECT_EQ((*audio)[0].chunk_index, 0);

    // An empty FLAC file still gives one chunk that names the file.
    auto flac = dir.write("a.flac", "");
    Result<std::vector<Chunk>> lossless = ingest_file(flac, "flac", 10, 0);
    ASSERT_TRUE(lossless) << lossless.error();
    ASSERT_EQ(lossless->size(), 1u);
    EXPECT_EQ((*lossless)[0].content,
              "Audio file: " + flac.string() + " (metadata extraction not yet implemented for flac)");

    for (const char* ext : {"mp4", "mkv", "mov", "avi"}) {
        // Content that is not a video still gives one descriptive chunk.
        auto video = dir.write(std::string("v.") + ext, "not a real video");
        Result<std::vector<Chunk>> chunks = ingest_file(video, ext, 10, 0);
        ASSERT_TRUE(chunks) << chunks.error();
        ASSERT_EQ(chunks->size(), 1u) << ext;
        EXPECT_EQ((*chunks)[0].source_type, "video");
        EXPECT_EQ((*chunks)[0].content, "Video file: " + video.string() + "\n\n(FFprobe metadata not available)");
    }
    // A missing audio file fails, unlike an empty one.
    Result<std::vector<Chunk>> missing = ingest_file(dir.path() / "gone.m4a", "m4a", 10, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Audio file not found: " + (dir.path() / "gone.m4a").string());
}

TEST(IngestFile, AudioTextIsOneWholeChunk) {
    const std::string tags = "  Title: Long song\nArtist: Someone\n" + std::string(5000, 'x') + "\n";
    // The leading spaces and the final newline show that nothing is trimmed.
    Chunk c = ingest::wrap_audio_text(tags, "music/a.mp3");
    EXPECT_EQ(c.content, tags);  // not trimmed, not cut
    EXPECT_EQ(c.source_type, "audio");
    EXPECT_EQ(c.file_path, "music/a.mp3");
    EXPECT_EQ(c.chunk_index, 0);
    EXPECT_EQ(c.id, 0);
    EXPECT_FALSE(c.page.has_value());
    EXPECT_FALSE(c.ingested_at.empty());
}

// A named pipe under any document's name fails or is passed over at once; no
// reader waits for a writer that never comes.
TEST(IngestFile, NamedPipesNeverBlockAReader) {
    ScratchDir dir;
    for (const char* ext : {"txt", "md", "html", "pdf", "csv", "xlsx", "sql", "db", "mp3", "m4a", "mp4"}) {
        const auto path = dir.path() / (std::string("pipe.") + ext);
        // mkfifo makes a pipe with no writer; a blocking open of it for reading would wait for
        // one.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        Result<std::vector<Chunk>> chunks = ingest_file(path, ext, 100, 10);
        // mp4 is the one extension whose reader succeeds on a pipe, giving its fallback text.
        if (std::string_view(ext) == "mp4") {
            ASSERT_TRUE(chunks) << chunks.error();
            EXPECT_EQ((*chunks)[0].content, "Video file: " + path.string() + "\n\n(FFprobe metadata not available)");
        } else {
            ASSERT_FALSE(chunks) << ext;
            EXPECT_THAT(chunks.error(), HasSubstr("not a regular file")) << ext;
        }
    }
}

// Whatever a reader throws, out of memory included, becomes that file's
// error and never ends the process. A child process with its address space
// limited to 128 MiB more than it holds reads a sparse text file of 200 MiB
// (within the budget), which that reader reads whole.
TEST(IngestFile, ExceptionsInAReaderBecomeTheFilesError) {
    ScratchDir dir;
    const auto dump = dir.write("big.txt", "text\n");
    // Only the first five bytes are text; the rest of the 200 MiB reads as zero bytes.
    std::filesystem::resize_file(dump, std::uint64_t{200} << 20);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The limit is set in a forked child so that the test process keeps its own address space.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of /proc/self/statm is the process's total size in pages; multiplied by
        // the page size, it gives the bytes already mapped.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // Both the soft and the hard limit are 128 MiB above current use, which is less than the
        // 200 MiB file the reader holds whole.
        const rlimit limit{used + (rlim_t{128} << 20), used + (rlim_t{128} << 20)};
        setrlimit(RLIMIT_AS, &limit);
        Result<std::vector<Chunk>> chunks = ingest_file(dump, "txt", 500, 50);
        const std::string said = chunks ? std::string("no error") : chunks.error();
        // The child reports through the pipe and ends with _exit, so no atexit handlers or
        // destructors of the copied test state run; exit code 2 marks a failed write.
        if (write(out[1], said.data(), said.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent closes its write end so that read sees end of file once the child exits.
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A clean exit shows the allocation failure was caught and did not end the child.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "Failed to read " + dump.string() + ": out of memory");
}

// The text every fixture gave before the readers held it to the budget,
// recorded from the build before that change: chunk count and a 64-bit
// FNV-1a hash of the chunk contents (each followed by U+001E), or the error.
TEST(IngestFile, FixturesGiveTheTextTheyGaveBefore) {
    // An empty error marks a success case. utf16be.txt, utf16le.txt and utf8-bom.txt share one
    // hash, so they give the same chunk text.
    struct Case {
        std::string folder, source, name;  // the copy's name gives the reader
        std::size_t chunks;
        std::uint64_t hash;
        std::string error;
    } cases[] = {
        {"fuzz/csv", "bom-utf8.csv", "bom-utf8.csv", 1, 0x191e73ea3b3908baull, ""},
        {"fuzz/csv", "cr-only.csv", "cr-only.csv", 1, 0x288b44e8382ad519ull, ""},
        {"fuzz/csv", "field-count.csv", "field-count.csv", 0, 0, "Failed to read CSV record: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"},
        {"fuzz/csv", "quoted.csv", "quoted.csv", 1, 0xcff737a5eeba4731ull, ""},
        {"fuzz/csv", "shift_jis.csv", "shift_jis.csv", 1, 0x8e4a1edf0b1429f4ull, ""},
        {"fuzz/csv", "utf16be.csv", "utf16be.csv", 1, 0x48d912ccf8beb54cull, ""},
        {"fuzz/csv", "utf16le.csv", "utf16le.csv", 1, 0x6d6666cfbb7b5a83ull, ""},
        {"fuzz/decode_text", "broken-utf8.txt", "broken-utf8.txt", 1, 0x2a744e241310f887ull, ""},
        {"fuzz/decode_text", "shift_jis.txt", "shift_jis.txt", 1, 0x258d821543f9d9b8ull, ""},
        {"fuzz/decode_text", "utf16be.txt", "utf16be.txt", 1, 0x3660cea105e82904ull, ""},
        {"fuzz/decode_text", "utf16le.txt", "utf16le.txt", 1, 0x3660cea105e82904ull, ""},
        {"fuzz/decode_text", "utf8-bom.txt", "utf8-bom.txt", 1, 0x3660cea105e82904ull, ""},
        {"fuzz/html_to_text", "numeric-reference-overflow.html", "numeric-reference-overflow.html", 1, 0xcacd5d2468df3210ull, ""},
        {"fuzz/html_to_text", "page.html", "page.html", 1, 0x9b360d1c470a4bc8ull, ""},
        // Its heading and list items now end their lines (neighbouring blocks keep their words apart).
        {"fuzz/markdown_to_text", "doc.md", "doc.md", 1, 0x1265158ef79ae202ull, ""},
        {"fuzz/markdown_to_text", "noncharacter-reference.md", "noncharacter-reference.md", 1, 0xef2ef952419a74a7ull, ""},
        {"fuzz/pdf", "cairo-cid-truetype.pdf", "cairo-cid-truetype.pdf", 0, 0, "PDF appears to be scanned (insufficient text extracted). OCR support needed."},
        {"fuzz/pdf", "flate.pdf", "flate.pdf", 1, 0xfa11ae23aca80fddull, ""},
        {"fuzz/pdf", "ghostscript.pdf", "ghostscript.pdf", 0, 0, "PDF appears to be scanned (insufficient text extracted). OCR support needed."},
        {"fuzz/pdf", "japanese.pdf", "japanese.pdf", 1, 0xde137604313e145bull, ""},
        {"fuzz/pdf", "nested-pages.pdf", "nested-pages.pdf", 1, 0xa2b14e39892177adull, ""},
        {"fuzz/pdf", "scanned.pdf", "scanned.pdf", 0, 0, "PDF appears to be scanned (insufficient text extracted). OCR support needed."},
        {"fuzz/pdf", "text-lines.pdf", "text-lines.pdf", 1, 0x431785f92649cbe9ull, ""},
        {"fuzz/sqlite_db", "fts.db", "fts.db", 1, 0x7c131bb05969f30aull, ""},
        {"fuzz/sqlite_db", "generated.db", "generated.db", 1, 0x22a287039d57fc0bull, ""},
        {"fuzz/sqlite_db", "kinds.db", "kinds.db", 1, 0x21ca2cb9ad7ba1b2ull, ""},
        {"fuzz/sqlite_db", "rtree.db", "rtree.db", 1, 0xf913cd4eaf7d5a01ull, ""},
        {"fuzz/sqlite_db", "wal.db", "wal.db", 1, 0x9a833ba1c31b2b79ull, ""},
        {"fuzz/table_text", "dump.sql", "dump.sql", 1, 0xcdf56ffe840a15fcull, ""},
        {"fuzz/table_text", "table.csv", "table.csv", 1, 0xc3054bb72383a04eull, ""},
        {"fuzz/xlsx", "shared-string-fanout.xlsx", "shared-string-fanout.xlsx", 0, 0, "Failed to open Excel file: the workbook's text exceeds the limit of 256 MiB at sheet Sales"},
        {"fuzz/xlsx", "small-deflated.xlsx", "small-deflated.xlsx", 1, 0x3ae49ac022852523ull, ""},
        {"fuzz/xlsx", "xlsxwriter.xlsx", "xlsxwriter.xlsx", 1, 0xc0c2a600f670a83dull, ""},
        {"pdf_fixtures", "type3-dejavu.pdf", "type3-dejavu.pdf", 1, 0x6ae11ab692bcf770ull, ""},
        {"pdf_fixtures", "type3-ipa.pdf", "type3-ipa.pdf", 1, 0x6ae11ab692bcf770ull, ""},
    };
    // One FNV-1a step per byte: XOR the byte in, then multiply by the 64-bit FNV prime, wrapping
    // modulo 2^64.
    auto fnv = [](const std::string& s, std::uint64_t h) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        // Fixtures are read from subfolders of the ingest directory under QUORVEL_SOURCE_DIR.
        const std::string from = std::string(QUORVEL_SOURCE_DIR) + "/quorvel-core/src/ingest/" + c.folder + "/" + c.source;
        std::ifstream in(from, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty read means a missing fixture, which would otherwise look like an empty file's
        // result.
        ASSERT_FALSE(bytes.empty()) << from;
        const std::filesystem::path path = dir.write(c.name, bytes);
        // The extension comes from the copy's name through file_extension, so the reader is chosen
        // just as in real ingestion.
        Result<std::vector<Chunk>> got = ingest_file(path, file_extension(path), 512, 50);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.folder << "/" << c.name;
            EXPECT_EQ(got.error(), c.error) << c.folder << "/" << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.folder << "/" << c.name << ": " << got.error();
        // 14695981039346656037 is the 64-bit FNV-1a offset basis. Each chunk's content and then
        // the byte 0x1E are folded in, so both chunk order and chunk boundaries change the hash.
        std::uint64_t hash = 14695981039346656037ull;
        for (const Chunk& chunk : *got) hash = fnv("\x1e", fnv(chunk.content, hash));
        // Both the chunk count and the hash are checked; error cases skipped these checks through
        // continue above.
        EXPECT_EQ(got->size(), c.chunks) << c.folder << "/" << c.name;
        EXPECT_EQ(hash, c.hash) << c.folder << "/" << c.name;
    }
}

}  // namespace
}  // namespace quorvel
