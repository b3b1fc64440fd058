// Helpers of the desktop program's tests: a scratch folder, the synthetic
// embedding model, a configuration, and calling commands the way the window
// does (JSON in, JSON or error text out, events captured).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/bridge.h"
#include "commands/commands.h"
#include "quorvel/config.h"
#include "commands/state.h"
#include "testing/chat_server.h"
#include "testing/model_dir.h"
#include "testing/scratch_dir.h"

namespace quorvel::ui {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the order of result keys
using TempDir = quorvel::testing::ScratchDir;
using quorvel::testing::read_file;

inline std::string source_dir() {
    const char* env = std::getenv("QUORVEL_SOURCE_DIR");
    return env != nullptr ? env : QUORVEL_SOURCE_DIR;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The small synthetic model folder, written once per test program.
inline const fs::path& model_dir() {
    static TempDir* dir = new TempDir();  // kept for the whole run
    static fs::path model = [] {
        fs::path out = dir->path() / "model";
        if (!testing::make_model_dir(out, {"--layers", "1"})) throw std::runtime_error("make_model_dir.py failed");
        return out;
    }();
    return model;
}

inline AppConfig make_config(const fs::path& root, const std::string& base_url) {
    AppConfig c;
    c.rag.db_path = (root / "index" / "rag.db").string();
    c.rag.chunk_size = 200;
    c.rag.chunk_overlap = 20;
    c.rag.top_k = 5;
    c.rag.score_threshold = -1.0f;
    c.embedder.model_type = "test";
    c.embedder.onnx_path = (model_dir() / "model.onnx").string();
    c.embedder.tokenizer_path = (model_dir() / "tokenizer.json").string();
    c.embedder.doc_prefix = "passage: ";
    c.embedder.query_prefix = "query: ";
    c.embedder.embed_batch_size = 16;
    c.llm.base_url = base_url;
    c.llm.model = "test-model";
    c.llm.api_key = "test-key";
    c.conversation.max_history_turns = 10;
    c.conversation.summary_keep_recent = 3;
    c.conversation.auto_save_summary = false;
    c.conversation.summary_dir = (root / "summaries").string();
    c.conversation.history_dir = (root / "history").string();
    return c;
}

// The state as start-up builds it, from a configuration whose model loads.
inline std::unique_ptr<AppState> make_state(const AppConfig& config) {
    Result<Embedder> embedder = create_embedder(clone_embedder_config(config.embedder));
    if (!embedder.ok()) throw std::runtime_error(embedder.error());
    Result<VectorStore> store = open_vector_store(config.rag.db_path);
    if (!store.ok()) throw std::runtime_error(store.error());
    return std::make_unique<AppState>(std::move(embedder.value()), std::move(store.value()),
                                      LlmClient::create(config.llm), config);
}

class CapturedEvents final : public EventSink {
public:
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// A request in flight: its answer arrives once.
class Pending {
public:
    explicit Pending(std::shared_future<CommandOutcome> f) : future_(std::move(f)) {}
    CommandOutcome get() const {
        if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("no answer within 60 s");
        return future_.get();
    }

private:
    std::shared_future<CommandOutcome> future_;
};

// Everything a command needs, as the window would hand it over.
struct App {
    explicit App(const AppConfig& config) : state(make_state(config)), context{*state, events, tasks} {}
    ~App() { tasks.join_all(); }

    // Starts a command; throws when the dispatcher does not know the name.
    Pending start(const std::string& cmd, const json& args) {
        auto promise = std::make_shared<std::promise<CommandOutcome>>();
        auto answers = std::make_shared<int>(0);
        Pending pending(promise->get_future().share());
        Reply reply([promise, answers](CommandOutcome outcome) {
            if (++*answers == 1) promise->set_value(std::move(outcome));
        });
        if (!invoke_handler(context, cmd, nlohmann::json(args), reply)) throw std::runtime_error("unknown command " + cmd);
        return pending;
    }
    CommandOutcome call(const std::string& cmd, const json& args = json::object()) { return start(cmd, args).get(); }
    // The JSON result of a command that must succeed.
    json ok(const std::string& cmd, const json& args = json::object()) {
        CommandOutcome out = call(cmd, args);
        EXPECT_TRUE(out.ok) << cmd << ": " << out.text;
        return out.ok ? json::parse(out.text) : json();
    }
    // The error text of a command that must fail.
    std::string err(const std::string& cmd, const json& args = json::object()) {
        CommandOutcome out = call(cmd, args);
        EXPECT_FALSE(out.ok) << cmd << " succeeded with " << out.text;
        return out.text;
    }

    CapturedEvents events;
    TaskRunner tasks;
    std::unique_ptr<AppState> state;
    CommandContext context;
};

inline std::string text_of_size(size_t n, const std::string& word = "search index document ") {
    std::string s;
    while (s.size() < n) s += word;
    return s;
}

// A fresh scratch folder, chat server and state for every command test.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = make_config(dir.path(), server.base_url());
        app = std::make_unique<App>(config);
    }
    void TearDown() override { app.reset(); }

    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(config.rag.db_path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::vector<int64_t> stored_ids() {
        MutexLock<FifoMutex> lock(app->state->mutex);
        std::vector<int64_t> ids;
        for (const Chunk& c : app->state->store.chunks()) ids.push_back(c.id);
        return ids;
    }

    // Bodies of the requests the chat server received.
    std::vector<json> request_bodies() {
        std::vector<json> out;
        for (const auto& r : server.requests()) out.push_back(json::parse(r.body));
        return out;
    }

    TempDir dir;
    quorvel::testing::ChatServer server;
    AppConfig config;
    std::unique_ptr<App> app;
};

}  // namespace quorvel::ui
