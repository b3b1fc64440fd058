#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links at `path` so that a write replaces the file the link
// points to, as writing through the link would, and not the link itself.
fs::path resolve_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// A fresh name for the temporary file; it ends in ".tmp", so no reader of a
// folder takes a left-over one for one of its files.
std::string temp_name() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 engine{std::random_device{}()};
    return fmt::format(".save-{:08x}{:04x}.tmp", engine(), counter++ & 0xFFFF);
}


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

// Invariant: the file is replaced whole or not at all. The content goes to a
// new file in the same directory, is flushed to disk, and only then renamed
// over the old file; the directory is synced so the rename lasts.
Status write_file_atomically(const fs::path& path, std::string_view content) {
    const fs::path target = resolve_links(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // A file the user may not write fails the write and stays as it is, as it
    // would when opened for writing in place.
    if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT) return Error{os_error_text(errno)};

    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / temp_name();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return Error{os_error_text(errno)};
    }
    if (fd < 0) return Error{os_error_text(EEXIST)};

    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error{os_error_text(err)};
    };
    // Keep the permissions of the file being replaced.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);

    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error{os_error_text(err)};
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Error{os_error_text(err)};
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // the new content is in place; this only makes the rename durable sooner
        ::close(dfd);
    }
    return ok_status();
}

std::optional<std::string> parent_folder(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::nullopt;
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string(1, '/');
    return std::string(parent);
}

}  // namespace quorvel
