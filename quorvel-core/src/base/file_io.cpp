#include "base/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
    return fmt::format("{}{:08x}{:04x}.tmp", kAtomicWritePrefix, engine(), counter++ & 0xFFFF);
}

// `prefix`, twelve lower-case hexadecimal digits, ".tmp": the names temp_name
// makes (older versions used other prefixes).
bool is_temp_name(std::string_view name, std::string_view prefix) {
    static constexpr std::string_view kSuffix = ".tmp";
    if (name.size() != prefix.size() + 12 + kSuffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
    for (char c : name.substr(prefix.size(), 12)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}


// Opens without ever waiting (a named pipe without a writer would block the
// open itself); `allow_pipe` then lets a pipe through, its descriptor left
// non-blocking: read_all waits for its writer.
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
    // A pipe is kept open as it is: closing it and opening it again could let
    // a writer that opened meanwhile write and go, and its text would go
    // with the pipe's last reader.
    if (allow_pipe && S_ISFIFO(st.st_mode)) return fd;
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

// Closes a descriptor when it goes.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// One read of up to n bytes: 0 at the end. A read interrupted by a signal is
// tried again, and so is one of a pipe still empty (after poll said ready).
Result<std::size_t> read_some(int fd, void* to, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, to, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Error{os_error_text(errno)};
    }
}

// Reads the descriptor to its end and closes it.
Result<std::string> read_all(int fd, std::uint64_t max_bytes) {
    FdCloser closer{fd};
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_bytes) return Error{too_large_text(size, max_bytes)};
        data.reserve(static_cast<std::size_t>(size));
    }
    // A pipe's reader sees its end as soon as no writer has it open, also
    // before the first writer came: it waits for text or for the end of a
    // writer first (the system tells no end to a reader no writer has met).
    const bool pipe = S_ISFIFO(st.st_mode);
    char buffer[1 << 16];
    for (;;) {
        if (pipe) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return Error{os_error_text(errno)};
        }
        Result<std::size_t> got = read_some(fd, buffer, sizeof buffer);
        QUORVEL_RETURN_IF_ERROR(got);
        if (*got == 0) break;
        // A file that grows while it is read, or a pipe, is held to the
        // same limit.
        if (data.size() + *got > max_bytes) return Error{too_large_text(data.size() + *got, max_bytes)};
        data.append(buffer, *got);
    }
    return data;
}

}  // namespace

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

Result<int> open_for_reading(const std::filesystem::path& path) { return open_checked(path, false); }

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Result<int> opened = open_checked(path, false);
    QUORVEL_RETURN_IF_ERROR(opened);
    return read_all(*opened, max_bytes);
}

Result<std::string> read_file_or_pipe_bytes(const std::filesystem::path& path) {
    Result<int> opened = open_checked(path, true);
    QUORVEL_RETURN_IF_ERROR(opened);
    return read_all(*opened, kNoSizeLimit);
}

Result<LargeFileBytes> read_large_file(const std::filesystem::path& path) {
    Result<int> opened = open_checked(path, false);
    QUORVEL_RETURN_IF_ERROR(opened);
    FdCloser closer{*opened};
    // Room for one byte more than the file holds: its end is then seen
    // without growing the buffer.
    std::size_t capacity = kHugePageBytes;
    struct stat st {};
    if (::fstat(closer.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    LargeFileBytes out;
    out.buffer = HugePageBuffer(capacity);
    for (;;) {
        if (out.size == out.buffer.capacity()) {
            // The file grew while it was read.
            HugePageBuffer larger(out.buffer.capacity() * 2);
            std::memcpy(larger.data(), out.buffer.data(), out.size);
            out.buffer = std::move(larger);
        }
        const std::size_t room = std::min<std::size_t>(out.buffer.capacity() - out.size, std::size_t{1} << 30);
        Result<std::size_t> got = read_some(closer.fd, out.buffer.data() + out.size, room);
        QUORVEL_RETURN_IF_ERROR(got);
        if (*got == 0) break;
        out.size += *got;
    }
    return out;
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

    // The temporary file stays locked until it is renamed or removed, which
    // tells remove_interrupted_writes that its writer is alive. A cleaner may
    // take a new file in the instant before its lock: then it is gone (or
    // about to go) and another name is tried. Where the file system has no
    // locks, the file is written unlocked and no cleaner ever takes it.
    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / temp_name();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return Error{os_error_text(errno)};
            continue;
        }
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat self {};
        if (taken || (::fstat(fd, &self) == 0 && self.st_nlink == 0)) {
            ::close(fd);
            fd = -1;
        }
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
    // Renamed while still open, so that the lock covers the file until it
    // has its final name; the content is on disk already (fsync), so closing
    // has nothing left to report.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
    ::close(fd);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // the new content is in place; this only makes the rename durable sooner
        ::close(dfd);
    }
    return ok_status();
}

std::size_t remove_interrupted_writes(const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::size_t removed = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_temp_name(path.filename().native(), prefix)) continue;
        // Opened without following a link and without waiting on a pipe; only
        // a regular file whose lock nobody holds is an abandoned one.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        // Still the same file under that name once locked: a writer that
        // finished meanwhile has renamed it into place.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            ::unlink(path.c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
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
