/*
 * Tests the media readers against files built in scratch directories. Byte builders write ID3v2
 * tags and MP4 box trees by hand, so each case controls frame order, encodings and sizes. Other
 * tests use the real ffmpeg and ffprobe, or shell scripts named ffprobe placed on PATH through
 * PathOverride. These check probe output, failures, time limits, argument passing and inherited
 * descriptors. Subtitle parsing is checked both directly through subtitle_text and through the
 * .srt file beside a video.
 */
#include "ingest/media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ingest/program.h"
#include "quorvel/text_util.h"
#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::ScratchDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ------------------------------------------------------------ ID3 fixtures

std::string be32(std::uint32_t v) {
    // Big-endian 32-bit value, most significant byte first: 200 gives bytes 00 00 00 C8.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string syncsafe(std::uint32_t v) {
    // Seven bits per byte with the top bit clear, as ID3v2 sizes use: 200 is 1*128+72, giving
    // bytes 00 00 01 48.
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// A frame of an ID3v2.3 (sizes as plain integers) or v2.4 (sync-safe) tag.
std::string frame(int version, const std::string& id, const std::string& data, std::uint16_t flags = 0) {
    // The header is the four-character id, the size of data alone, then two flag bytes; the size
    // excludes this 10-byte header.
    std::string size = version == 4 ? syncsafe(static_cast<std::uint32_t>(data.size()))
                                    : be32(static_cast<std::uint32_t>(data.size()));
    return id + size + std::string{static_cast<char>(flags >> 8), static_cast<char>(flags)} + data;
}

// The first data byte is the ID3 text encoding: 0 for Latin-1 here, 3 for UTF-8 below.
std::string latin1(const std::string& text) { return std::string(1, '\0') + text; }
std::string utf8(const std::string& text) { return std::string(1, '\3') + text; }
std::string comment(const std::string& description, const std::string& text) {
    // Comment frame body: an encoding byte, a three-letter language, a description ending in a
    // zero byte, then the text.
    return std::string(1, '\0') + "eng" + description + std::string(1, '\0') + text;
}

// A whole tag followed by a little fake audio.
std::string tag(int version, const std::string& frames, unsigned char flags = 0, std::size_t padding = 16) {
    // Zero padding after the frames ends the frame list. The header size counts frames plus
    // padding, so the trailing bytes lie outside the tag.
    std::string body = frames + std::string(padding, '\0');
    // The header is the three letters, the major version, revision 0, the flags and a sync-safe
    // size.
    return "ID3" + std::string{static_cast<char>(version), '\0', static_cast<char>(flags)} +
           syncsafe(static_cast<std::uint32_t>(body.size())) + body + "\xFF\xFB\x90\x00 audio";
}

Result<std::string> audio(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
    // The file name decides the extension and hence which reader runs.
    return read_audio_metadata(dir.write(name, bytes));
}

TEST(ReadAudioMetadata, Id3FramesBecomeLabelledLines) {
    ScratchDir dir;
    // UTF-16 with a byte-order mark: "東京" little-endian.
    const std::string tokyo_utf16 = std::string("\x01\xFF\xFE\x71\x67\xAC\x4E", 7);
    // Besides all five fields in four encodings, this checks several rules: the first TIT2 wins,
    // the empty comment is dropped, the genre text is kept unparsed and the year loses its leading
    // zero.
    const std::string full =
        frame(3, "TIT2", tokyo_utf16) + frame(3, "TPE1", latin1("Beyonc\xE9")) + frame(3, "TALB", utf8("アルバム")) +
        frame(3, "TYER", latin1("02023")) + frame(3, "TCON", latin1("(17)Rock")) +
        frame(3, "COMM", comment("desc", "first")) + frame(3, "COMM", comment("", "")) +
        frame(3, "TIT2", latin1("second title ignored")) + frame(3, "COMM", comment("", "second\0"));
    // In v22.mp3 the v2.2 frame has a three-letter id and a three-byte size; the tag size 14 is
    // that 6-byte header plus the 8-byte data. nothing.mp3 holds only a frame the reader does not
    // label, so the result falls back to the bare file name.
    struct Case {
        std::string name, tag, text;
    } cases[] = {
        {"two.mp3", tag(3, frame(3, "TIT2", latin1("Song")) + frame(3, "TPE1", latin1("Band"))),
         "タイトル: Song\nアーティスト: Band"},
        {"full.mp3", tag(3, full),
         "タイトル: 東京\nアーティスト: Beyoncé\nアルバム: アルバム\n年: 2023\nジャンル: (17)Rock\n"
         "コメント: first\nコメント: second"},
        {"empty-title.mp3", tag(3, frame(3, "TIT2", latin1("")) + frame(3, "TCON", latin1("17"))),
         "タイトル: \nジャンル: 17"},
        // ID3v2.4: several values in one frame, unsynchronised frames; the year
        // comes from TYER only, never from TDRC.
        {"v24.mp3",
         tag(4, frame(4, "TIT2", utf8(std::string("a\0b\0", 4))) + frame(4, "TDRC", latin1("2021")) +
                    frame(4, "TPE1", latin1(std::string("\xFF\x00" "E", 3)), 0x0002)),
         "タイトル: a/b\nアーティスト: ÿE"},
        {"v22.mp3",
         "ID3" + std::string("\x02\x00\x00", 3) + syncsafe(14) + "TT2" + std::string("\0\0\x08", 3) +
             latin1("Old one"),
         "タイトル: Old one"},
        {"nothing.mp3", tag(3, frame(3, "TSSE", latin1("encoder"))), "Audio file: nothing.mp3"},
    };
    // One scratch directory serves all cases; each case writes under its own file name.
    for (const Case& c : cases) {
        Result<std::string> text = audio(dir, c.name, c.tag);
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(ReadAudioMetadata, Id3TextEncodings) {
    ScratchDir dir;
    // Big-endian UTF-16 bytes of the same two characters as in the test above.
    const std::string tokyo_be = std::string("\x67\x71\x4E\xAC", 4);
    // Encoding byte 1 is UTF-16 with an optional byte-order mark, and 2 is big-endian UTF-16 in
    // v2.4. The comment cases put the mark on the description only or on the text only, with two
    // zero bytes ending the UTF-16 description.
    struct Case {
        int version;
        std::string id, data, line;
    } cases[] = {
        {3, "TIT2", latin1(std::string("Song\0", 5)), "タイトル: Song"},
        {3, "TIT2", "\x01\xFE\xFF" + tokyo_be, "タイトル: 東京"},
        {3, "TIT2", "\x01" + tokyo_be, "タイトル: 東京"},  // no byte-order mark: big-endian
        {4, "TIT2", "\x02" + tokyo_be, "タイトル: 東京"},
        {3, "TIT2", std::string("\x01\xFF\xFE\x3D\xD8\x00\xDE", 7), "タイトル: 😀"},
        // Several values: later ones without a mark keep the first one's order.
        {4, "TPE1", std::string("\x01\xFF\xFE" "A\0" "\0\0" "B\0", 9), "アーティスト: A/B"},
        {4, "TPE1", std::string("\x01\xFF\xFE" "A\0" "\0\0" "\xFE\xFF\0B", 11), "アーティスト: A/B"},
        {3, "COMM", std::string("\x01" "eng" "\xFF\xFE" "d\0" "\0\0" "x\0", 12), "コメント: x"},
        {3, "COMM", std::string("\x01" "eng" "\0\0" "\xFF\xFE" "x\0", 10), "コメント: x"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same enc.mp3 with a one-frame tag.
        Result<std::string> text = audio(dir, "enc.mp3", tag(c.version, frame(c.version, c.id, c.data)));
        ASSERT_TRUE(text) << c.line;
        EXPECT_EQ(*text, c.line);
    }
}

TEST(ReadAudioMetadata, YearFrameMustReadAsAnInteger) {
    ScratchDir dir;
    // An empty expected line means no year line at all. Five inputs are rejected: zeros only, a
    // date with a month, an empty text, a leading space, and one past the int32 maximum.
    const std::pair<std::string, std::string> cases[] = {
        {"2023", "年: 2023"}, {"02023", "年: 2023"}, {"+12", "年: 12"}, {"-0005", "年: -5"},
        {"2147483647", "年: 2147483647"}, {"0000", ""}, {"2023-05", ""}, {"", ""}, {" 2023", ""},
        {"2147483648", ""},
    };
    for (const auto& [year, line] : cases) {
        // TALB is present so that a rejected year still leaves a line and the result never falls
        // back to the file name.
        Result<std::string> text = audio(dir, "y.mp3", tag(3, frame(3, "TALB", latin1("A")) +
                                                                   frame(3, "TYER", latin1(year))));
        ASSERT_TRUE(text) << year;
        EXPECT_EQ(*text, line.empty() ? "アルバム: A" : "アルバム: A\n" + line) << year;
    }
}

TEST(ReadAudioMetadata, FfmpegMp3TagsAreRead) {
    ScratchDir dir;
    const auto path = dir.path() / "made.mp3";
    // Needs ffmpeg on PATH; the input is 0.1 s of silence, encoded as MP3 with four tags.
    Result<ProgramRun> made =
        run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.1", "-c:a",
                               "libmp3lame", "-metadata", "title=夜の曲", "-metadata", "artist=Artist",
                               "-metadata", "date=2020", "-metadata", "genre=Jazz", path.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    Result<std::string> text = read_audio_metadata(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "タイトル: 夜の曲\nアーティスト: Artist\nジャンル: Jazz");  // ffmpeg writes TDRC
}

TEST(ReadAudioMetadata, ReportsFilesWithoutTagsAndOtherKinds) {
    ScratchDir dir;
    // Audio bytes with no ID3 header are a read failure, not an untagged file.
    Result<std::string> untagged = audio(dir, "plain.mp3", "\xFF\xFB\x90\x00 just audio");
    ASSERT_FALSE(untagged);
    EXPECT_THAT(untagged.error(), StartsWith("Failed to read ID3 tag: "));
    // Keeping 14 bytes leaves the 10-byte header and 4 bytes of the frame, so the tag is cut
    // short.
    Result<std::string> cut = audio(dir, "cut.mp3", tag(3, frame(3, "TIT2", latin1("x"))).substr(0, 14));
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error(), StartsWith("Failed to read ID3 tag: "));

    const auto gone = dir.path() / "gone.mp3";
    Result<std::string> missing = read_audio_metadata(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Audio file not found: " + gone.string());

    // These files are empty, which shows they are described without being parsed; WAV checks that
    // the extension is lower-cased in the message.
    for (const char* ext : {"flac", "ogg", "wav", "WAV"}) {
        const auto path = dir.write(std::string("damaged.") + ext, "");
        Result<std::string> text = read_audio_metadata(path);
        ASSERT_TRUE(text) << ext;
        std::string lower = ext[0] == 'W' ? "wav" : ext;
        EXPECT_EQ(*text, "Audio file: " + path.string() + " (metadata extraction not yet implemented for " +
                             lower + ")");
    }
    // Existence is checked before the format, so even a missing flac is an error.
    Result<std::string> missing_flac = read_audio_metadata(dir.path() / "gone.flac");
    ASSERT_FALSE(missing_flac);
    EXPECT_EQ(missing_flac.error(), "Audio file not found: " + (dir.path() / "gone.flac").string());

    Result<std::string> other = audio(dir, "song.AAC", "x");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Unsupported audio format: aac");
}

// ------------------------------------------------------------ MP4 fixtures

std::string box(const std::string& type, const std::string& payload) {
    // The box size counts its own 8-byte header, a size word plus a four-character type.
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

std::string data(std::uint32_t type, const std::string& payload) {
    // The data box payload is the type word, a zero word, then the value bytes.
    return box("data", be32(type) + be32(0) + payload);
}

// An M4A file whose item list holds the given items, as a tag writer lays
// it out: ftyp, then moov/udta/meta (a full box with its hdlr)/ilst, then mdat.
std::string m4a(const std::string& items) {
    // mvhd is 100 zero bytes and mdat holds placeholder text; none of the tests here inspect
    // either.
    std::string hdlr = box("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
    std::string meta = box("meta", std::string(4, '\0') + hdlr + box("ilst", items));
    return box("ftyp", "M4A " + be32(0) + "M4A isom") + box("moov", box("mvhd", std::string(100, '\0')) +
                                                                box("udta", meta)) +
           box("mdat", "audio");
}

TEST(ReadAudioMetadata, Mp4ItemsBecomeLabelledLines) {
    ScratchDir dir;
    // Genre 14 as a two-byte big-endian value of type 0.
    const std::string gnre14 = box("gnre", data(0, std::string("\0\x0E", 2)));
    // The genre cases cover four situations. In top.m4a, code 61 names a genre, so the text genre
    // is ignored. In zero.m4a, code 0 falls back to the text genre. In high.m4a, code 81 with no
    // text genre leaves no line. In wide.m4a, a four-byte value is no numeric genre. full.m4a
    // checks value selection through the empty and UTF-16 comments, a non-text album value before
    // an empty text, and two title items; the output keeps its fixed order and the freeform item
    // is ignored.
    struct Case {
        std::string name, items, text;
    } cases[] = {
        {"pop.m4a", box("\xA9nam", data(1, "Title")) + gnre14, "タイトル: Title\nジャンル: Pop"},
        {"top.m4a", box("gnre", data(21, std::string("\0\x3D", 2))) + box("\xA9gen", data(1, "Text genre")),
         "ジャンル: Top 41"},
        {"rnr.m4a", box("gnre", data(0, std::string("\0\x4F", 2))), "ジャンル: Rock ’n’ Roll"},
        {"zero.m4a", box("gnre", data(0, std::string("\0\0", 2))) + box("\xA9gen", data(1, "Fallback")),
         "ジャンル: Fallback"},
        {"high.m4a", box("gnre", data(0, std::string("\0\x51", 2))), "Audio file: high.m4a"},
        {"wide.m4a", box("gnre", data(0, std::string("\0\0\0\x0E", 4))), "Audio file: wide.m4a"},
        {"full.m4a",
         box("\xA9" "cmt", data(1, "one") + data(1, "") + data(2, std::string("\x30\x4B", 2))) +
             box("\xA9" "day", data(1, "2019-04-01T10:00:00Z")) + box("\xA9" "alb", data(13, "jpeg") + data(1, "")) +
             box("\xA9" "ART", data(2, std::string("\x65\xE5\x67\x2C", 4))) + box("\xA9nam", data(1, "First")) +
             box("\xA9nam", data(1, "Second")) + box("----", box("mean", "x") + box("name", "y") + data(1, "z")),
         "タイトル: First\nアーティスト: 日本\nアルバム: \n年: 2019-04-01T10:00:00Z\nコメント: one\nコメント: か"},
    };
    for (const Case& c : cases) {
        Result<std::string> text = audio(dir, c.name, m4a(c.items));
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(ReadAudioMetadata, FfmpegM4aTagsAreRead) {
    ScratchDir dir;
    const auto path = dir.path() / "made.m4a";
    // Real ffmpeg lays out these tags itself, so the reader is checked against files the fixtures
    // did not build; the date is kept verbatim.
    Result<ProgramRun> made = run_program(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.1", "-c:a", "aac",
                   "-metadata", "title=Morning", "-metadata", "artist=Someone", "-metadata", "album=Album",
                   "-metadata", "date=2019-04-01T10:00:00Z", "-metadata", "genre=Ambient", "-metadata",
                   "comment=Recorded live", path.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    Result<std::string> text = read_audio_metadata(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "タイトル: Morning\nアーティスト: Someone\nアルバム: Album\n年: 2019-04-01T10:00:00Z\n"
              "ジャンル: Ambient\nコメント: Recorded live");
}

TEST(ReadAudioMetadata, M4aThatIsNoMp4FileFails) {
    ScratchDir dir;
    // A damaged item list is no list without tags: the items before the
    // damage are intact, and the file still fails.
    const std::string title = box("\xA9nam", data(1, "Title"));
    // The failing inputs are: bytes that form no box tree, an empty file, a file without moov, a
    // moov whose size of 4000 overruns the file, a truncated item after an intact title, and a
    // data box whose size of 400 overruns its item.
    for (const std::string& bytes : {std::string("not an mp4 at all"), std::string(),
                                     box("ftyp", "M4A ") + box("free", ""),
                                     box("ftyp", "M4A ") + be32(4000) + "moov" + "short",
                                     m4a(title + be32(4000) + "\xA9" "ART" + "short"),
                                     m4a(title + box("\xA9" "alb", be32(400) + "data" + "short"))}) {
        Result<std::string> text = audio(dir, "bad.m4a", bytes);
        ASSERT_FALSE(text) << bytes;
        EXPECT_THAT(text.error(), StartsWith("Failed to read M4A tag: "));
    }
    // An MP4 file without an item list is a file without tags.
    Result<std::string> bare = audio(dir, "bare.m4a", box("ftyp", "M4A ") + box("moov", box("mvhd", "")));
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, "Audio file: bare.m4a");
}

// ------------------------------------------------------------ video

TEST(SubtitleText, CueTextsJoinedByBlanks) {
    // The cases cover plain LF cues and CRLF with surplus blank lines and an unterminated last
    // line. They also cover kept indentation, an empty cue, files with no cues or no bytes,
    // non-ASCII numerals that open cues where "1a" does not, and a lone cue number. The timing
    // line can be any text, such as "T", since it is skipped unread.
    struct Case {
        std::string srt, text;
    } cases[] = {
        {"1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n",
         "Hello world \nBye"},
        {"\n\n1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\nworld\r\n\r\n\r\n\r\n2\r\nT\r\nBye",
         "Hello world \nBye"},
        {"1\nT\nfirst\n\n2\nT\n   indented\n\n3\nT\n\n4\nT\nend\n", "first \n   indented \n\nend"},
        {"no cues here\njust text\n", ""},
        {"", ""},
        {"١٢\nT\nArabic-Indic digits\n\nⅫ\nT\nRoman numeral\n\n½\nT\nfraction\n\n1a\nT\nnot a cue\n",
         "Arabic-Indic digits \nRoman numeral \nfraction"},
        {"7\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(subtitle_text(c.srt), c.text) << c.srt;
}

// Sets PATH for the life of the object.
class PathOverride {
public:
    // Saves the current PATH, an unset one as the empty string, then replaces the whole search
    // path with value.
    explicit PathOverride(const std::string& value) : old_(getenv("PATH") ? getenv("PATH") : "") {
        setenv("PATH", value.c_str(), 1);
    }
    // Restores the saved value; a PATH that was unset before comes back set to empty.
    ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

std::filesystem::path write_script(const ScratchDir& dir, const std::string& name, const std::string& body) {
    // A shell script that run_program can execute by name once its directory is on PATH; mode 0755
    // makes it executable.
    auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ReadVideoInfo, ProbeOutputAndSubtitlesInOneChunk) {
    ScratchDir dir;
    const auto video = dir.path() / "clip.mp4";
    Result<ProgramRun> made =
        run_program("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1", "-c:v", "mpeg4",
                               "-metadata", "title=Short clip", video.string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    // Written after the clip, so read_video_info finds clip.srt beside clip.mp4.
    dir.write("clip.srt", "1\n00:00:00,000 --> 00:00:00,050\nHello\nworld\n\n2\n00:00:00,050 --> 00:00:00,100\nBye\n");

    Result<std::vector<Chunk>> chunks = read_video_info(video);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_EQ(chunks->size(), 1u);
    const Chunk& c = chunks->front();
    EXPECT_EQ(c.source_type, "video");
    EXPECT_EQ(c.file_path, video.string());
    EXPECT_EQ(c.chunk_index, 0);
    EXPECT_EQ(c.id, 0);
    EXPECT_FALSE(c.page.has_value());
    EXPECT_FALSE(c.ingested_at.empty());
    EXPECT_THAT(c.content, StartsWith("Video file: " + video.string() + "\n\nFFprobe output:\n{"));
    EXPECT_THAT(c.content, HasSubstr("\"title\": \"Short clip\""));
    EXPECT_THAT(c.content, HasSubstr("\"codec_name\": \"mpeg4\""));
    // The content ends where the trimmed subtitle text ends, right after the last cue's text,
    // without its trailing space.
    EXPECT_THAT(c.content, EndsWith("}\n\n## Subtitles\nHello world \nBye"));
}

TEST(ReadVideoInfo, MissingOrFailingProbeIsNoError) {
    ScratchDir dir;
    const auto video = dir.write("movie.mkv", "not really a video");
    const std::string unavailable = "Video file: " + video.string() + "\n\n(FFprobe metadata not available)";
    {
        // This directory does not exist, so no ffprobe can be found.
        PathOverride path((dir.path() / "empty-bin").string());
        Result<std::vector<Chunk>> chunks = read_video_info(video);
        ASSERT_TRUE(chunks) << chunks.error();
        EXPECT_EQ(chunks->front().content, unavailable);
    }
    {
        // The real ffprobe fails on this file.
        Result<std::vector<Chunk>> chunks = read_video_info(video);
        ASSERT_TRUE(chunks) << chunks.error();
        EXPECT_EQ(chunks->front().content, unavailable);
    }
    {
        // A probe that prints and then fails: its output is not kept. One that
        // reads its standard input sees it empty rather than waiting.
        ScratchDir bin;
        write_script(bin, "ffprobe", "cat\necho partial\nexit 3\n");
        PathOverride path(bin.path().string());
        Result<std::vector<Chunk>> chunks = read_video_info(video);
        ASSERT_TRUE(chunks) << chunks.error();
        // The partial output and exit code 3 leave the same text as a missing probe.
        EXPECT_EQ(chunks->front().content, unavailable);
    }

    // A missing video fails outright, before any probe is attempted.
    Result<std::vector<Chunk>> missing = read_video_info(dir.path() / "gone.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Video file not found: " + (dir.path() / "gone.mp4").string());
}

// A probe that hangs is ended at its time limit, together with what it
// started, and the file gets the form without probe output.
TEST(ReadVideoInfo, ProbeThatOverstaysItsTimeIsEnded) {
    ScratchDir dir;
    ScratchDir bin;
    const auto video = dir.write("slow.mp4", "x");
    const auto marker = dir.path() / "still-running";
    // The script prints partial JSON, starts a background child that creates the marker after 2 s,
    // then sleeps 30 s in the foreground.
    write_script(bin, "ffprobe", "echo '{\"partial\": 1'\n(/bin/sleep 2; /usr/bin/touch '" + marker.string() + "') &\n/bin/sleep 30\n");
    PathOverride path(bin.path().string());
    const auto started = std::chrono::steady_clock::now();
    // A 300 ms limit instead of the default 30 s.
    Result<std::vector<Chunk>> chunks = read_video_info(video, std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_EQ(chunks->front().content, "Video file: " + video.string() + "\n\n(FFprobe metadata not available)");
    EXPECT_LT(waited, std::chrono::seconds(20));  // not the probe's 30 s

    // PATH still points at the hanging script, so run_program itself reports the timeout with the
    // limit in its message.
    Result<ProgramRun> direct = run_program("ffprobe", {}, std::chrono::milliseconds(100));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "ffprobe did not finish within 100 ms");
    // 2.5 s outlasts the background child's 2 s sleep, so the marker would exist by now had that
    // child survived the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a child of the probe outlived it";
}

TEST(ReadVideoInfo, ProbeGetsItsArgumentsAsAVector) {
    ScratchDir dir;
    ScratchDir bin;
    // The script echoes each argument in brackets and writes noise to standard error, which must
    // not appear in the chunk.
    write_script(bin, "ffprobe", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\necho >&2 noise\n");
    PathOverride path(bin.path().string());

    // A quote, a command substitution and spaces in the name must arrive as one unexpanded
    // argument.
    const auto video = dir.write("it's a $(touch x) clip.mov", "x");
    Result<std::vector<Chunk>> chunks = read_video_info(video);
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_EQ(chunks->front().content, "Video file: " + video.string() +
                                           "\n\nFFprobe output:\n[-v][quiet][-print_format][json][-show_format]"
                                           "[-show_streams][" + video.string() + "]");

    // Relative names that ffprobe would take for an option or a protocol.
    const auto cwd = std::filesystem::current_path();
    // Relative names resolve against the scratch directory. The working directory is restored
    // before any assertion can return early.
    std::filesystem::current_path(dir.path());
    dir.write("-i.avi", "x");
    dir.write("concat:a.mp4", "x");
    Result<std::vector<Chunk>> option = read_video_info("-i.avi");
    Result<std::vector<Chunk>> protocol = read_video_info("concat:a.mp4");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(option && protocol);
    EXPECT_THAT(option->front().content, EndsWith("[-show_streams][./-i.avi]"));
    // The chunk keeps the name as given; only the probe argument gets the prefix.
    EXPECT_THAT(option->front().content, StartsWith("Video file: -i.avi\n"));
    EXPECT_THAT(protocol->front().content, EndsWith("[-show_streams][./concat:a.mp4]"));
}

TEST(RunProgram, ChildInheritsNoOtherOpenFile) {
    ScratchDir dir;
    // With the descriptor opened without O_CLOEXEC, only run_program can keep it from the child.
    const int fd = ::open(dir.write("held", "x").c_str(), O_RDONLY);  // without close-on-exec
    ASSERT_GE(fd, 0);
    Result<ProgramRun> run =
        run_program("sh", {"-c", "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo inherited; echo done"});
    ::close(fd);
    ASSERT_TRUE(run) << run.error();
    // Output of only "done" shows the descriptor was not inherited.
    EXPECT_EQ(run->output, "done\n");
}

TEST(ReadVideoInfo, SubtitleFileVariants) {
    ScratchDir dir;
    // No ffprobe can be found, so each expected content starts with the not-available text.
    PathOverride path((dir.path() / "no-bin").string());
    const auto video = dir.write("v.avi", "x");
    const std::string head = "Video file: " + video.string() + "\n\n(FFprobe metadata not available)\n";
    // A file without cues still yields the heading with empty text. A leading byte-order mark is
    // dropped, so the first cue is found. A file that is not UTF-8 adds nothing at all.
    struct Case {
        std::string srt, tail;
    } cases[] = {
        {"no cue at all\n", "\n## Subtitles"},
        {"\xEF\xBB\xBF" "1\nT\n字幕\n", "\n## Subtitles\n字幕"},
        {"1\nT\n\x8E\x9A\x96\x8B\n", ""},  // Shift_JIS: treated as no subtitle file
    };
    for (const Case& c : cases) {
        dir.write("v.srt", c.srt);
        Result<std::vector<Chunk>> chunks = read_video_info(video);
        ASSERT_TRUE(chunks) << chunks.error();
        // Trimming the expected text removes the line break after the not-available text when no
        // subtitle section follows.
        EXPECT_EQ(chunks->front().content, std::string(trimmed(head + c.tail))) << c.srt;
    }
}

}  // namespace
}  // namespace quorvel::ingest
