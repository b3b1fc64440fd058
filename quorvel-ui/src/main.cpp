// Start-up of the desktop program: configuration, then the application state
// (built on a thread of its own while the main thread starts the shell and
// loads the page, its window kept hidden), then the window and the shell's
// event loop on the main thread.
//
// Exit codes: 1 for a configuration or application-state failure (one line
// on standard error, no window), 101 when the shell itself cannot start, 0
// when the user quits or closes the window or the process is asked to end
// (SIGTERM, SIGINT, SIGHUP), 1 instead when the save on the way out failed.
//
// Arguments: --automation lets WebKitWebDriver drive the window; with it,
// --dialog-answers=FILE answers the native dialogs from FILE and
// --opened-urls=FILE records opened links instead of starting a browser, and
// --hold-storing=FILE holds an ingest's inserts while FILE exists.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "commands/commands.h"
#include "quorvel/config_loader.h"
#include "quorvel/history.h"
#include "shell/shell.h"
#include "commands/state.h"

namespace quorvel::ui {
namespace {

[[noreturn]] void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

ShellOptions parse_arguments(int argc, char** argv, std::string& storing_hold_path) {
    ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--automation") options.automation = true;
        else if (arg.rfind("--dialog-answers=", 0) == 0) options.dialog_answers_path = arg.substr(17);
        else if (arg.rfind("--opened-urls=", 0) == 0) options.opened_urls_path = arg.substr(14);
        else if (arg.rfind("--hold-storing=", 0) == 0) storing_hold_path = arg.substr(15);
    }
    if (!options.automation) storing_hold_path.clear();
    return options;
}

// Builds the state in its order; the first failure's message is returned.
// An index whose file is there already is read while the model loads
// (opening it then creates nothing); a new one is made only once the model
// has loaded, so that a model that fails leaves no index behind.
Result<std::unique_ptr<AppState>> build_app_state(AppConfig config) {
    std::optional<Result<VectorStore>> early_store;
    std::thread index_reader;
    std::error_code ec;
    if (std::filesystem::is_regular_file(config.rag.db_path, ec))
        index_reader = std::thread([&] { early_store.emplace(open_vector_store(config.rag.db_path)); });
    Result<Embedder> embedder = create_embedder(clone_embedder_config(config.embedder));
    if (index_reader.joinable()) index_reader.join();
    if (!embedder.ok()) return fail("Failed to init embedder: {}", embedder.error());
    Result<VectorStore> store = early_store ? std::move(*early_store) : open_vector_store(config.rag.db_path);
    if (!store.ok()) return fail("Failed to open store: {}", store.error());
    // What a reset left unfinished when the program last ended.
    resume_index_clearing(store.value());
    LlmClient client = LlmClient::create(config.llm);
    return std::make_unique<AppState>(std::move(embedder.value()), std::move(store.value()), std::move(client),
                                      std::move(config));
}

}  // namespace

[[noreturn]] void app_main(int argc, char** argv) {
    std::string storing_hold_path;
    ShellOptions options = parse_arguments(argc, argv, storing_hold_path);
    init_http_client();

    // The configuration, its paths taken relative to its own folder.
    std::string config_path = find_config_path();
    Result<AppConfig> loaded = load_app_config(config_path);
    if (!loaded.ok()) {
        std::fprintf(stderr, "Failed to load config '%s': %s\n", config_path.c_str(), loaded.error().c_str());
        exit_now(1);
    }
    AppConfig config = std::move(loaded.value());
    resolve_config_paths(config, config_base_dir(config_path));

    // The state: embedder, store, client, empty sessions, their lock. Built on
    // a thread of its own while this one starts the shell and loads the page,
    // which shows nothing until the state is there: a state that fails still
    // ends the process with its one line and no window, also when the shell
    // has failed meanwhile (the shell settles the state before telling its
    // own failure).
    std::optional<Result<std::unique_ptr<AppState>>> state;
    set_shell_locale();
    std::thread builder([&] {
        state.emplace(build_app_state(std::move(config)));
        notify_state_built();
    });
    bool settled = false;
    auto settle = [&] {
        if (std::exchange(settled, true)) return;
        builder.join();
        if (!state->ok()) {
            end_page_processes();
            std::fprintf(stderr, "Failed to initialize app state: %s\n", state->error().c_str());
            exit_now(1);
        }
        // What saves cut short by a crash or a power loss left behind.
        AppState& built = *state->value();
        std::string history_dir;
        {
            MutexLock<FifoMutex> lock(built.mutex);  // no command runs yet: never waits
            history_dir = built.config.conversation.history_dir;
        }
        remove_interrupted_saves(history_dir);
    };
    start_shell(options, settle);
    wait_for_state();
    settle();
    // Lives until the process ends; never destroyed (the process ends by exit).
    AppState* app_state = state->value().release();
    app_state->storing_hold_path = std::move(storing_hold_path);
    auto* tasks = new TaskRunner();
    auto* context = new CommandContext{*app_state, shell_events(), *tasks};

    // The window: the shell calls the commands through these hooks and runs
    // its event loop until the process ends.
    ShellHooks hooks;
    hooks.dispatch = [context](std::string_view cmd, const nlohmann::json& args, Reply& reply) {
        return invoke_handler(*context, cmd, args, reply);
    };
    hooks.save_all = [app_state] { return save_all_sessions_on_exit(*app_state); };
    run_shell(std::move(hooks));
}

}  // namespace quorvel::ui

int main(int argc, char** argv) { quorvel::ui::app_main(argc, argv); }
