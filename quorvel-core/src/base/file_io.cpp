#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorvel {

namespace {

// Opens without ever waiting (a named pipe without a writer would block the
// open itself); `allow_pipe` then lets a pipe through.
Result<int> open_checked(const std::filesystem::path& path, bool allow_pipe) {
    if (path.native().find('\0') != std::string::npos) return Error{"file name contained an unexpected NUL byte"};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error{os_error_text(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error{os_error_text(err)};
    }
    if (allow_pipe && S_ISFIFO(st.st_mode)) {
        // Opened again, blocking: a reader of a pipe without a writer would
        // see its end at once, so this waits for the writer to open it.
        ::close(fd);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error{os_error_text(errno)};
        return fd;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Error{"not a regular file"};
    }
    return fd;
}

std::string too_large_text(std::uint64_t size, std::uint64_t max_bytes) {
    return fmt::format("file too large: {} bytes, the limit is {} bytes ({} MiB)", size, max_bytes,
                       max_bytes >> 20);
}

// Reads the descriptor to its end and closes it.
Result<std::string> read_all(int fd, std::uint64_t max_bytes) {
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_bytes) {
            ::close(fd);
            return Error{too_large_text(size, max_bytes)};
        }
        data.reserve(static_cast<std::size_t>(size));
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error{os_error_text(err)};
        }
        if (got == 0) break;
        // A file that grows while it is read, or a pipe, is held to the
        // same limit.
        if (data.size() + static_cast<std::uint64_t>(got) > max_bytes) {
            ::close(fd);
            return Error{too_large_text(data.size() + static_cast<std::uint64_t>(got), max_bytes)};
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

Result<int> open_for_reading(const std::filesystem::path& path) { return open_checked(path, false); }

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Result<int> opened = open_checked(path, false);
    if (!opened) return std::move(opened).take_error();
    return read_all(*opened, max_bytes);
}

Result<std::string> read_file_or_pipe_bytes(const std::filesystem::path& path) {
    Result<int> opened = open_checked(path, true);
    if (!opened) return std::move(opened).take_error();
    return read_all(*opened, kNoSizeLimit);
}

}  // namespace quorvel
