// The desktop shell: one GTK window with a WebKitGTK web view showing the
// embedded page, the page's command bridge, events to the page, the native
// dialogs, link opening, and the notification-area icon with its menu.
//
// Everything here runs on the main thread except Shell::emit and the Reply
// objects handed to the dispatcher, which may be used from any thread: they
// queue their work for the main loop, in call order. The shell knows nothing
// of the commands; it calls the hooks it is given.
//
// Page -> native: the script message handler "quorvel" (with reply). The page
// posts JSON text {"cmd": name, "args": {...}} and always gets back a string,
// {"ok": <result>} or {"err": "<text>"}. The shell itself serves
// "dialog_open", "dialog_ask" and "open_url"; every other name goes to the
// dispatch hook. Native -> page: window.__quorvelEvent(name, payload).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/bridge.h"

namespace quorvel::ui {

struct ShellOptions {
    // Started by WebKitWebDriver: the web view accepts automation.
    bool automation = false;
    // Automation only: a JSON array whose n-th element answers the n-th native
    // dialog (a path or null for a picker, true or false for a question).
    std::string dialog_answers_path;
    // Automation only: opened links are appended to this file, one a line,
    // instead of starting the browser.
    std::string opened_urls_path;
};

struct ShellHooks {
    // A page request that the shell does not serve itself. Returns false when
    // the name is unknown, leaving `reply` to the shell, which answers with its
    // not-found error; otherwise the hook has taken `reply` over.
    std::function<bool(std::string_view cmd, const nlohmann::json& args, Reply& reply)> dispatch;
    // Runs when the user quits from the menu or closes the window, and on
    // SIGTERM, SIGINT or SIGHUP, before the process ends. False when anything
    // could not be saved: the process then ends with exit code 1.
    std::function<bool()> save_all;
};

// The shell's own error texts for malformed requests.
std::string command_not_found_error(std::string_view cmd);

// The content-security policy served with every page file. `inline_hashes`
// are the "'sha256-...'" sources of the start document's inline scripts.
std::string content_security_policy(std::string_view inline_hashes);

// The "'sha256-<base64>'" sources of every inline <script> of an HTML text.
std::string inline_script_hashes(std::string_view html);

// Whether open_url may hand this address to the system browser.
bool is_web_url(std::string_view url);

// What the web view does with a navigation or new-window request: the main
// view stays on the app's own origin; a web address leaves for the system
// browser only when the user asked for it (a click), never when the content
// asked (a meta refresh, for instance); everything else is refused.
enum class NavigationVerdict { Load, Refuse, OpenInBrowser };
NavigationVerdict navigation_verdict(std::string_view url, bool new_window, bool user_gesture);

// Thread-safe sink of events for the page, usable before the window exists.
EventSink& shell_events();

// Start-up in steps, so that the shell's slow start (GTK, the web context,
// the web view and its processes, the page's load) runs while another
// thread builds the application state. start_shell initialises GTK, builds
// the window and its web view and starts loading the page; nothing is shown
// and the main loop does not run yet. When the shell cannot start, `settle`
// runs first: it waits for the state and ends the process with the state's
// own failure when there is one; otherwise the shell ends it with 101 after
// one line on standard error.
void start_shell(const ShellOptions& options, std::function<void()> settle);

// Runs the main loop, the window still hidden, until notify_state_built has
// been called: the page loads meanwhile, and its requests wait for run_shell.
void wait_for_state();

// Any thread, at any moment (also before start_shell): the state is built or
// has failed; wait_for_state returns.
void notify_state_built();

// Before a start-up that failed ends the process: ends the processes the
// page's load started, and waits for them, so that none outlives the
// program or writes to its streams. Main thread.
void end_page_processes();

// Sets the process locale from the environment as GTK's initialisation
// would, which then leaves it alone: called before any other thread starts,
// so that the locale never changes under a thread that reads it.
void set_shell_locale();

// Once the state is built: shows the window, sets up the notification-area
// icon, serves the page's requests (those that came while the state was
// built first, in their order) with `hooks` and runs the main loop. Never
// returns:
// it ends the process after "quit", the closing of the window, or SIGTERM,
// SIGINT or SIGHUP (handled on the main loop, never inside the signal
// handler), each of which saves first: exit code 0, or 1 when the save
// failed; 101 (after one line on standard error) when the icon cannot be set
// up.
[[noreturn]] void run_shell(ShellHooks hooks);

}  // namespace quorvel::ui
