// History files: one pretty-printed JSON file per conversation.
//
// A HistoryManager holds only the history directory. File names are
// "{stamp}_{title}.json": the stamp is the session id (YYYYMMDD_HHMMSS...,
// characters a file name cannot hold in what follows turned into "_")
// or the current UTC time in that form, the title the sanitised title or
// "untitled". Listing shows the files newest first by their 15-byte stamp;
// a conversation is found again by that stamp. A save replaces a file whole
// or not at all (temporary file in the same directory, flushed, renamed over
// the old one), so a failed save never damages the saved conversation, and
// removes what saves cut short by a crash left behind.
//
// Threads: blocking file-system calls; callers serialise them (the session
// commands hold the application lock). Failures are Errors: "Failed to create
// history dir: {}", "Failed to read history dir: {}", "Failed to read dir
// entry: {}", "Failed to serialize conversation: {}", "Failed to write history
// file: {}", "Failed to read history file: {}", "Failed to parse history file: {}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/records.h"
#include "quorvel/result.h"

namespace quorvel {

struct HistoryEntry {
    std::string path;       // the directory joined with the file name
    std::string id;         // the first 15 bytes of the file stem
    std::string title;      // the stem from byte 16 on
    std::string timestamp;  // the same 15 bytes as id: the sort key
};

class HistoryManager {
public:
    // Creates the directory and its missing parents.
    static Result<HistoryManager> create(std::string history_dir);

    // History files, newest first (stable for equal stamps). Entries whose
    // names are not history file names are skipped.
    Result<std::vector<HistoryEntry>> list_history() const;

    // The path of the first listed file whose id is `id`; nothing when none
    // is, or when the directory cannot be listed.
    std::optional<std::string> find_history_file(std::string_view id) const;

    // Writes the conversation's file (under its existing name when found)
    // and returns its path.
    Result<std::string> save_conversation(const Conversation& conversation) const;

    const std::string& history_dir() const { return history_dir_; }

private:
    explicit HistoryManager(std::string dir) : history_dir_(std::move(dir)) {}
    std::string history_dir_;
};

// Reads a history file back into a Conversation.
Result<Conversation> read_conversation_file(const std::string& path);

// Removes the temporary files that saves interrupted by a crash left in the
// history directory (".save-" or, from older versions, ".history-save-",
// twelve hexadecimal digits, ".tmp"); nothing else is touched, and a save
// still running elsewhere keeps its file. Every save does it first; the
// program also does it at start-up. A directory that does not exist or
// cannot be read is left alone.
void remove_interrupted_saves(const std::string& history_dir);

}  // namespace quorvel
