// Whole-file reading and the operating system's error texts.
//
// Pure functions over the file system; any thread may call them. A failure
// is an Error whose message is the operating system's own text for the cause
// ("No such file or directory"); callers put their "what failed: " in front.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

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

// The whole content of a file. A path holding a NUL byte is refused instead
// of silently naming a shorter path.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace quorvel
