// What the parts of the shell share: the one window's state and the GTK and
// WebKitGTK handlers that build_window (window.cpp) connects. Not for use
// outside src/shell.
//
// Everything here runs on the main thread, except dump_json, which any
// thread may call. The parts: window.cpp (state, window, theme, start and
// end), tray.cpp (notification-area icon), page_bridge.cpp (script messages
// in, replies and events out), app_scheme.cpp (the page's files under
// app://), navigation.cpp (links and the system browser), dialogs.cpp (the
// native dialogs).
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "quorvel/result.h"
#include "shell/shell.h"

namespace quorvel::ui::shell {

// The one window and everything attached to it.
struct Shell {
    ShellOptions options;
    ShellHooks hooks;
    // Until run_shell: waits for the application state and ends the process
    // with its failure, if any (see start_shell).
    std::function<void()> settle;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkStatusIcon* tray = nullptr;
    GtkWidget* menu = nullptr;
    GdkPixbuf* icon = nullptr;
    std::string csp;
    int dialogs_answered = 0;  // automation: index into the answers file
    int exit_code = 0;         // 1 once a save before closing has failed
    // Set by run_shell: the page's requests are served from then on, and
    // held until then.
    bool serving = false;
};

// Set once by start_shell, before any handler can run.
extern Shell* g_shell;

// Window and process (window.cpp).
[[noreturn]] void end_process(int code);
[[noreturn]] void shell_failure(const std::string& text);
void show_main_window();
// Saves every session and ends the process: "quit" and the end signals.
[[noreturn]] void save_and_exit();

// Notification-area icon (tray.cpp). tray_setup returns an error text, or
// an empty one when the icon is set up.
bool tray_icon_shown();
std::string tray_setup();

// Page bridge (page_bridge.cpp).
std::string dump_json(const nlohmann::json& value);
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer);
// Serves, in their order, the requests held while the state was built.
void serve_held_requests();

// The page's files (app_scheme.cpp).
void on_app_scheme(WebKitURISchemeRequest* request, gpointer);

// Links (navigation.cpp).
void open_url(const nlohmann::json& args, Reply reply);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);

// Native dialogs (dialogs.cpp).
void dialog_open(const nlohmann::json& args, Reply reply);
void dialog_ask(const nlohmann::json& args, Reply reply);

}  // namespace quorvel::ui::shell
