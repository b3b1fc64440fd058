// History files: naming, listing, atomic saving and reading back.
#include "quorvel/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/file_io.h"
#include "engine/engine_testing.h"
#include "engine/engine_text.h"
#include "quorvel/clock.h"
#include "quorvel/text_util.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// YYYYMMDD_HHMMSS at the start of the id.
bool has_session_stamp(std::string_view id) {
    if (id.size() < 15) return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i == 8) {
            if (id[i] != '_') return false;
        } else if (!is_ascii_digit(id[i])) {
            return false;
        }
    }
    return true;
}

Error err_create_history_dir(std::string_view cause) { return fail("Failed to create history dir: {}", cause); }
Error err_read_history_dir(std::string_view cause) { return fail("Failed to read history dir: {}", cause); }
Error err_read_dir_entry(std::string_view cause) { return fail("Failed to read dir entry: {}", cause); }
Error err_serialize_conversation(std::string_view cause) { return fail("Failed to serialize conversation: {}", cause); }
Error err_write_history_file(std::string_view cause) { return fail("Failed to write history file: {}", cause); }
Error err_read_history_file(std::string_view cause) { return fail("Failed to read history file: {}", cause); }
Error err_parse_history_file(std::string_view cause) { return fail("Failed to parse history file: {}", cause); }

}  // namespace

std::string utc_file_stamp_at(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string utc_file_stamp() {
    // The second the instant falls in (floor: a cast would round an instant before 1970 up).
    const auto since_1970 = std::chrono::floor<std::chrono::seconds>(wall_clock_now().time_since_epoch());
    return utc_file_stamp_at(since_1970.count());
}

std::string sanitize_file_title(std::string_view title) {
    std::string out;
    std::size_t i = 0;
    for (int chars = 0; chars < 50 && i < title.size(); ++chars) {
        std::size_t start = i;
        std::uint32_t cp = next_scalar(title, i);
        bool bad = engine::is_file_name_forbidden(cp);
        if (bad) {
            out += '_';
        } else {
            out.append(title.substr(start, i - start));
        }
    }
    return std::string(trimmed(out));
}

Result<HistoryManager> HistoryManager::create(std::string history_dir) {
    std::error_code ec;
    if (!history_dir.empty()) fs::create_directories(history_dir, ec);
    if (ec) return err_create_history_dir(os_error_text(ec));
    return HistoryManager(std::move(history_dir));
}

Result<std::vector<HistoryEntry>> HistoryManager::list_history() const {
    std::error_code ec;
    const fs::path dir = history_dir_.empty() ? fs::path(".") : fs::path(history_dir_);
    fs::directory_iterator it(dir, ec);
    if (ec) return err_read_history_dir(os_error_text(ec));

    std::vector<HistoryEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err_read_dir_entry(os_error_text(ec));
        const std::string name = it->path().filename().string();
        // The extension is what follows the last dot, unless that dot begins the name.
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const std::string_view stem = std::string_view(name).substr(0, dot);
        const std::string_view ext = std::string_view(name).substr(dot + 1);
        if (ext != "json") continue;
        if (stem.size() < 17 || !is_valid_utf8(stem)) continue;
        if (static_cast<unsigned char>(stem[15]) >= 0x80) continue;  // the title must start on a character
        HistoryEntry e;
        e.path = (fs::path(history_dir_) / name).string();
        e.id = std::string(stem.substr(0, 15));
        e.title = std::string(stem.substr(16));
        e.timestamp = e.id;
        entries.push_back(std::move(e));
    }
    if (ec) return err_read_dir_entry(os_error_text(ec));

    std::stable_sort(entries.begin(), entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp > b.timestamp; });
    return entries;
}

std::optional<std::string> HistoryManager::find_history_file(std::string_view id) const {
    Result<std::vector<HistoryEntry>> entries = list_history();
    if (!entries) return std::nullopt;
    for (const HistoryEntry& e : *entries) {
        if (e.id == id) return e.path;
    }
    return std::nullopt;
}

void remove_interrupted_saves(const std::string& history_dir) {
    const fs::path dir = history_dir.empty() ? fs::path(".") : fs::path(history_dir);
    remove_interrupted_writes(dir);
    remove_interrupted_writes(dir, ".history-save-");  // the name older versions gave them
}

Result<std::string> HistoryManager::save_conversation(const Conversation& conversation) const {
    remove_interrupted_saves(history_dir_);
    std::string path;
    if (std::optional<std::string> found = find_history_file(conversation.id)) {
        path = std::move(*found);  // a title changed since is not carried into the name
    } else {
        // What follows the stamp in an id is outside text: a slash or a NUL
        // in it must not lead the file out of the history directory.
        std::string stamp =
            has_session_stamp(conversation.id) ? engine::file_name_part(conversation.id) : utc_file_stamp();
        std::string title = sanitize_file_title(conversation.title ? *conversation.title : "untitled");
        // An empty title part would give a name that is never listed, so the
        // conversation could never be opened again.
        if (title.empty()) title = "untitled";
        path = (fs::path(history_dir_) / fmt::format("{}_{}.json", stamp, title)).string();
    }

    std::string text;
    try {
        text = conversation_to_json(conversation, 2);
    } catch (const std::exception& e) {
        return err_serialize_conversation(e.what());
    }

    Status written = write_file_atomically(path, text);
    if (!written) return err_write_history_file(written.error());
    return path;
}

Result<Conversation> read_conversation_file(const std::string& path) {
    // A pipe or a device under a history file name would block the read for
    // ever or never end it; only files (and directories, which fail to read)
    // are opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return err_read_history_file("not a regular file");
    }
    Result<std::string> bytes = read_file_bytes(path);
    if (!bytes) return err_read_history_file(bytes.error());
    const std::string& text = *bytes;
    if (!is_valid_utf8(text)) return err_read_history_file("stream did not contain valid UTF-8");

    Result<Conversation> conversation = conversation_from_json(text);
    if (!conversation) return err_parse_history_file(conversation.error());
    return conversation;
}

}  // namespace quorvel
