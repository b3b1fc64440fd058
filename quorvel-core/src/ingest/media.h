// Audio and video files: one descriptive text each, never cut into windows.
//
// - read_audio_metadata: the labelled tag values of an MP3 (ID3v2) or M4A
//   (MP4 item list) file, one line each in the order title, artist, album,
//   year, genre, comments ("タイトル: {}" ... "コメント: {}"), joined with "\n";
//   "Audio file: {file name}" when the tag has none of them. flac, ogg and
//   wav files are not opened: "Audio file: {path} (metadata extraction not
//   yet implemented for {ext})".
// - read_video_info: exactly one chunk (source kind "video") holding
//   "Video file: {path}", a blank line, the standard output of `ffprobe`
//   (JSON of the format and streams, stored unparsed) or "(FFprobe metadata
//   not available)", and the text of a SubRip subtitle file beside the video
//   (same name, extension "srt") after "## Subtitles"; trimmed.
//
// Errors: "Audio file not found: {path}", "Unsupported audio format: {ext}",
// "Failed to read ID3 tag: {cause}", "Failed to read M4A tag: {cause}",
// "Video file not found: {path}". A missing or failing ffprobe, one that
// does not finish within 30 seconds (it is then killed), and a missing or
// unreadable subtitle file are not errors.
// Any thread may call these; read_video_info blocks while ffprobe runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel::ingest {

Result<std::string> read_audio_metadata(const std::filesystem::path& path);

inline constexpr std::chrono::milliseconds kProbeTimeLimit{30'000};

Result<std::vector<Chunk>> read_video_info(const std::filesystem::path& path);
// The same with another time limit for ffprobe (tests use a short one).
Result<std::vector<Chunk>> read_video_info(const std::filesystem::path& path,
                                           std::chrono::milliseconds probe_time_limit);

// The cue texts of SubRip subtitles: each cue's text lines followed by a
// blank, a line break after each cue, the whole trimmed.
std::string subtitle_text(std::string_view srt);

}  // namespace quorvel::ingest
