// Files and paths: whole-file reading, the one atomic file writer, the
// parent folder of a path, and the operating system's error texts.
//
// Functions over the file system; any thread may call them (two writers of
// one file at once leave one of the two contents whole). A failure is an
// Error whose message is the operating system's own text for the cause ("No
// such file or directory"); callers put their "what failed: " in front.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/huge_pages.h"
#include "quorvel/result.h"

namespace quorvel {

// The operating system's text for an error number.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Opens a file for reading without ever waiting: a named pipe, socket or
// device fails with "not a regular file" (a directory opens, and reading it
// then fails with the system's text). A path holding a NUL byte is refused.
// The caller closes the descriptor.
Result<int> open_for_reading(const std::filesystem::path& path);

inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// The whole content of a file. A path holding a NUL byte is refused instead
// of silently naming a shorter path. A file of more than `max_bytes` is
// refused before anything is read: "file too large: {size} bytes, the limit
// is {max_bytes} bytes ({MiB} MiB)".
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes = kNoSizeLimit);

// The same, except that a pipe (a named one, or the /dev/fd path a shell's
// process substitution gives) is read to its end, waiting for its writer.
// Only for files read once at start-up, where a waiting reader holds nothing.
Result<std::string> read_file_or_pipe_bytes(const std::filesystem::path& path);

// The whole content of a large file that is read once and dropped soon after
// (a model of hundreds of MB): the same bytes and errors as read_file_bytes
// without a size limit, read straight into a HugePageBuffer, in about a fifth
// of the time.
struct LargeFileBytes {
    HugePageBuffer buffer;
    std::size_t size = 0;
    std::string_view view() const { return {buffer.data(), size}; }
};
Result<LargeFileBytes> read_large_file(const std::filesystem::path& path);

// Replaces the file at `path` with `content` whole or not at all: the content
// goes to a new file in the same directory, is flushed to disk and only then
// renamed over the old file, so a failed write leaves the old content as it
// was. A symbolic link at `path` is followed and the file it points to is
// replaced; the replaced file keeps its permissions. A file the user may not
// write fails as it would when opened for writing in place.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The start of the names of write_file_atomically's temporary files: the
// prefix, twelve lower-case hexadecimal digits, ".tmp".
inline constexpr std::string_view kAtomicWritePrefix = ".save-";

// Removes from `dir` (not its subfolders) the temporary files of writes that
// never finished because their process died: regular files named `prefix`,
// twelve lower-case hexadecimal digits and ".tmp", and nothing else. A file
// that a running write still holds is left alone (writers lock their
// temporary file until it is renamed), so two programs, or a history and a
// summary folder that are one folder, may clean and write at the same time.
// A folder that cannot be read is left as it is. Returns how many were removed.
std::size_t remove_interrupted_writes(const std::filesystem::path& dir,
                                      std::string_view prefix = kAtomicWritePrefix);

// The path without its last component, by text: trailing slashes are ignored
// ("a/b/" gives "a"), a bare name gives "", a component directly under the
// root gives "/". The empty path and the root alone have no parent.
std::optional<std::string> parent_folder(std::string_view path);

}  // namespace quorvel
