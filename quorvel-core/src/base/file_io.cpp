#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

Result<int> open_for_reading(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return Error{"file name contained an unexpected NUL byte"};
    // Opened without blocking, so that a named pipe cannot stall the caller
    // before it is recognised; pipes, sockets and devices are refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error{os_error_text(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Error{os_error_text(err)};
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Error{"not a regular file"};
    }
    return fd;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    Result<int> opened = open_for_reading(path);
    if (!opened) return std::move(opened).take_error();
    const int fd = *opened;
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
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
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

}  // namespace quorvel
