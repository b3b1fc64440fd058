#include "ingest/mp4_tags.h"
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace quorvel::ingest {

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

struct Box {
    std::string type;
    std::uint64_t start = 0;   // of the payload, relative to the region
    std::uint64_t size = 0;    // of the payload
};

// Reads the boxes of one region held in memory; nothing when a box runs
// past the region.
Result<std::vector<Box>> boxes_in(std::string_view region) {
    std::vector<Box> boxes;
    std::uint64_t pos = 0;
    while (pos + 8 <= region.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(region.data() + pos);
        std::uint64_t size = be32(p);
        std::uint64_t header = 8;
        if (size == 1) {
            if (pos + 16 > region.size()) return fail("a box header runs past its parent");
            size = be64(p + 8);
            header = 16;
        } else if (size == 0) {
            size = region.size() - pos;
        }
        if (size < header || size > region.size() - pos) return fail("a box runs past its parent");
        boxes.push_back(Box{std::string(region.substr(pos + 4, 4)), pos + header, size - header});
        pos += size;
    }
    return boxes;
}

// The payload of the first child of the given type; nothing when there is
// none, an error when the children cannot be told apart.
Result<std::optional<std::string_view>> child_payload(std::string_view region, std::string_view type) {
    Result<std::vector<Box>> boxes = boxes_in(region);
    QUORVEL_RETURN_IF_ERROR(boxes);
    for (const Box& b : *boxes) {
        if (b.type == type) return std::optional<std::string_view>(region.substr(b.start, b.size));
    }
    return std::optional<std::string_view>();
}

class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Exactly `n` bytes at `offset`; fails on a read error or a short file.
    Result<std::string> read_at(std::uint64_t offset, std::uint64_t n) {
        std::string out;
        out.resize(n);
        std::uint64_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Error{os_error_text(errno)};
            if (got == 0) return fail("the file ends inside a box");
            done += static_cast<std::uint64_t>(got);
        }
        return out;
    }

private:
    int fd_;
};

// A damaged item list is an error, not a list without items.
Result<std::vector<Mp4Item>> items_of(std::string_view ilst) {
    std::vector<Mp4Item> items;
    Result<std::vector<Box>> boxes = boxes_in(ilst);
    QUORVEL_RETURN_IF_ERROR(boxes);
    for (const Box& b : *boxes) {
        Mp4Item item;
        item.code = b.type;
        std::string_view body = ilst.substr(b.start, b.size);
        Result<std::vector<Box>> inner = boxes_in(body);
        QUORVEL_RETURN_IF_ERROR(inner);
        for (const Box& d : *inner) {
            if (d.type != "data" || d.size < 8) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(body.data() + d.start);
            Mp4Data data;
            data.type = be32(p) & 0x00FFFFFF;
            data.payload = std::string(body.substr(d.start + 8, d.size - 8));
            item.values.push_back(std::move(data));
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

Result<std::vector<Mp4Item>> read_mp4_items(const std::filesystem::path& path) {
    Result<int> opened = open_for_reading(path);
    QUORVEL_RETURN_IF_ERROR(opened);
    File file(*opened);
    struct stat st {};
    if (::fstat(*opened, &st) != 0) return Error{os_error_text(errno)};
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

    // Walk the top-level boxes by their headers; only moov is read whole.
    std::optional<std::string> moov;
    std::uint64_t pos = 0;
    bool first = true;
    while (pos + 8 <= file_size) {
        Result<std::string> head = file.read_at(pos, 8);
        QUORVEL_RETURN_IF_ERROR(head);
        const auto* p = reinterpret_cast<const unsigned char*>(head->data());
        std::string type = head->substr(4, 4);
        std::uint64_t size = be32(p);
        std::uint64_t header = 8;
        if (size == 1) {
            Result<std::string> large = file.read_at(pos + 8, 8);
            QUORVEL_RETURN_IF_ERROR(large);
            size = be64(reinterpret_cast<const unsigned char*>(large->data()));
            header = 16;
        } else if (size == 0) {
            size = file_size - pos;
        }
        if (first && type != "ftyp") return fail("no ftyp box at the start: not an MP4 file");
        first = false;
        if (size < header || size > file_size - pos) return fail("the {} box runs past the end of the file", type);
        if (type == "moov") {
            Result<std::string> body = file.read_at(pos + header, size - header);
            QUORVEL_RETURN_IF_ERROR(body);
            moov = std::move(*body);
            break;
        }
        pos += size;
    }
    if (first) return fail("no ftyp box at the start: not an MP4 file");
    if (!moov) return fail("no moov box: not an MP4 file");

    Result<std::optional<std::string_view>> udta = child_payload(*moov, "udta");
    QUORVEL_RETURN_IF_ERROR(udta);
    if (!*udta) return std::vector<Mp4Item>{};
    Result<std::optional<std::string_view>> meta = child_payload(**udta, "meta");
    QUORVEL_RETURN_IF_ERROR(meta);
    if (!*meta) return std::vector<Mp4Item>{};
    // meta is a full box (version and flags first) in MP4 files, a plain box
    // in QuickTime files: there its first child (hdlr) starts at once.
    std::string_view children = **meta;
    if (!(children.size() >= 8 && children.substr(4, 4) == "hdlr") && children.size() >= 4) {
        children.remove_prefix(4);
    }
    Result<std::optional<std::string_view>> ilst = child_payload(children, "ilst");
    QUORVEL_RETURN_IF_ERROR(ilst);
    if (!*ilst) return std::vector<Mp4Item>{};
    return items_of(**ilst);
}

}  // namespace quorvel::ingest
