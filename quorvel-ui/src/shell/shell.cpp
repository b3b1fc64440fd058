// GTK 3 + WebKitGTK 4.1 implementation of the desktop shell.
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/icon.h"
#include "shell/web_assets.h"

namespace quorvel::ui {

namespace {

using json = nlohmann::json;

// Writes compact one-line JSON. Invalid UTF-8 inside strings is replaced instead of throwing, so
// text from any source can be sent to the page.
std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Work handed to the main loop from any thread, run in the order it was posted.

class MainQueue {
public:
    // May be called from any thread. Only the first post after a drain schedules an idle callback,
    // so a burst of posts costs one wakeup of the main loop and still runs in order.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
        }
    }

private:
    // Runs on the main loop. The batch is swapped out under the lock and run without it, so a task
    // that posts again cannot deadlock; its work joins a fresh batch with its own idle callback.
    // Returning G_SOURCE_REMOVE makes each scheduling run once.
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainQueue*>(self_ptr);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->mutex_);
            work.swap(self->queue_);
            self->scheduled_ = false;
        }
        for (auto& fn : work) fn();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue();  // never destroyed: the process ends by _Exit
    return *queue;
}

// ---------------------------------------------------------------------------
// The one window and everything attached to it. Main thread only.

struct Shell {
    // Copied in run_shell. Read by the dialogs, the browser launcher and the web context setup.
    ShellOptions options;
    // The hooks may be empty; callers check dispatch and save_all before calling them.
    ShellHooks hooks;
    // Set to null by on_destroy, so later callers can tell that the window is gone.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Set only when tray_setup succeeds; tray_icon_shown checks it before use.
    GtkStatusIcon* tray = nullptr;
    GtkWidget* menu = nullptr;
    GdkPixbuf* icon = nullptr;
    std::string csp;
    int dialogs_answered = 0;  // automation: index into the answers file
};

// Set in run_shell before any window exists and never freed. Handlers that can run before it is
// set or after teardown check for null; the others assume it is set.
Shell* g_shell = nullptr;

// _Exit skips the normal flushing of stdio streams, so both streams are flushed here first, or
// buffered output would be lost.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker tasks may still run: no static destructors, no joins.
    std::_Exit(code);
}

// Prints the text and ends the process with exit code 101.
[[noreturn]] void shell_failure(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(101);
}

class ShellEvents final : public EventSink {
public:
    // The name is JSON-encoded, but the payload is inserted as it is, so callers must pass valid
    // JSON. The guard on window.__quorvelEvent drops events that arrive before the page defines
    // its handler. Events are also dropped once the view is gone.
    void emit(std::string_view name, std::string payload_json) override {
        std::string script = fmt::format(
            "window.__quorvelEvent && window.__quorvelEvent({}, {});",
            dump_json(json(std::string(name))), payload_json);
        main_queue().post([script = std::move(script)] {
            if (g_shell == nullptr || g_shell->view == nullptr) return;
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
};

// ---------------------------------------------------------------------------
// Window handling.

void show_main_window() {
    // Does nothing before the window is built or after it is destroyed.
    if (g_shell == nullptr || g_shell->window == nullptr) return;
    GtkWindow* w = GTK_WINDOW(g_shell->window);
    // Un-minimise before showing: a window shown while still iconified comes
    // back minimised and would be hidden again at once.
    gtk_window_deiconify(w);
    gtk_widget_show(g_shell->window);
    // Presenting after showing raises the window and gives it focus.
    gtk_window_present(w);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
bool tray_icon_shown() {
    // True only when the icon is visible and a tray host has embedded it. on_window_state relies
    // on this to avoid hiding a window that nothing could bring back.
    return g_shell != nullptr && g_shell->tray != nullptr &&
           gtk_status_icon_get_visible(g_shell->tray) && gtk_status_icon_is_embedded(g_shell->tray);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void save_all_sessions_on_exit() {
    // Shared by window close, the tray's quit item and the page's window.close. Does nothing when
    // no save hook was given.
    if (g_shell != nullptr && g_shell->hooks.save_all) g_shell->hooks.save_all();
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    // Hide to the notification area, but only while an icon is there to bring
    // the window back: without a tray host the window would be lost.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) && tray_icon_shown()) {
        // The window is hidden as well as iconified; show_main_window deiconifies it before
        // showing it again.
        gtk_widget_hide(widget);
    }
    // Returning FALSE lets other handlers still see the state change.
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    // Sessions are saved before GTK destroys the window; the destroy then reaches on_destroy.
    save_all_sessions_on_exit();
    return FALSE;  // the close goes on
}

void on_destroy(GtkWidget*, gpointer) {
    // Clearing the pointers makes queued events and show_main_window find no window. gtk_main_quit
    // makes gtk_main in run_shell return, and the process then ends.
    if (g_shell != nullptr) {
        g_shell->window = nullptr;
        g_shell->view = nullptr;
    }
    gtk_main_quit();
}

// ---------------------------------------------------------------------------
// Notification-area icon.

enum class IconEventKind { Click, DoubleClick };

// The ids are the static strings of kIds in tray_setup; any other id is ignored. Quit saves and
// ends the process at once, without destroying the window.
void tray_menu_handler(std::string_view id) {
    if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        save_all_sessions_on_exit();
        end_process(0);
    }
}

void tray_icon_handler(IconEventKind kind, guint button) {
    // Only a double click with the primary button shows the window. Single clicks and other
    // buttons do nothing here.
    if (kind == IconEventKind::DoubleClick && button == GDK_BUTTON_PRIMARY) show_main_window();
}

// The id is one of the static strings in tray_setup, so it stays valid for the whole run.
void on_menu_item(GtkMenuItem*, gpointer id) { tray_menu_handler(static_cast<const char*>(id)); }

gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer) {
    // GTK reports a plain press for each click of a double click before the double-press event, so
    // both kinds reach the handler.
    if (event->type == GDK_2BUTTON_PRESS) tray_icon_handler(IconEventKind::DoubleClick, event->button);
    else if (event->type == GDK_BUTTON_PRESS) tray_icon_handler(IconEventKind::Click, event->button);
    return FALSE;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_tray_popup(GtkStatusIcon* icon, guint button, guint activate_time, gpointer) {
    // Pops up the menu built in tray_setup, placed next to the icon that was clicked.
    gtk_menu_popup(GTK_MENU(g_shell->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, activate_time);
}

// Creates the icon with its two-item menu. GtkStatusIcon (XEmbed) is used
// because it reports double clicks, which the status-notifier protocol does
// not; with no tray host at all nothing shows and nothing fails.
std::string tray_setup() {
    // The menu is built before the icon, so the popup handler always finds g_shell->menu set.
    // Returns an error text, or an empty string on success; run_shell treats any text as fatal.
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return "Failed to create the tray menu";
    // The two arrays run in parallel and are static, because their pointers are handed to the
    // signal handler.
    static const char* const kIds[] = {"show", "quit"};
    static const char* const kTexts[] = {"ウィンドウ表示", "終了"};
    for (int i = 0; i < 2; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(kTexts[i]);
        if (item == nullptr) return fmt::format("Failed to create the menu item {}", kIds[i]);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(kIds[i]));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_shell->menu = menu;

    if (g_shell->icon == nullptr) return "The application has no icon";
    GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(g_shell->icon);
    if (tray == nullptr) return "Failed to create the notification-area icon";
    g_signal_connect(tray, "popup-menu", G_CALLBACK(on_tray_popup), nullptr);
    g_signal_connect(tray, "button-press-event", G_CALLBACK(on_tray_button), nullptr);
    // Showing the icon is not enough for tray_icon_shown; a tray host must also embed it.
    gtk_status_icon_set_visible(tray, TRUE);
    g_shell->tray = tray;
    return {};
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ---------------------------------------------------------------------------
// Pages served from memory under app://.

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const WebAsset* asset = find_web_asset(path);
    Result<std::string> bytes = asset != nullptr ? web_asset_bytes(*asset)
                                                 : Result<std::string>(fail("Not found: {}", path));
    int status = 200;
    std::string mime = asset != nullptr ? std::string(asset->mime_type) : "text/plain";
    std::string body;
    if (bytes.ok()) {
        body = std::move(bytes.value());
    } else {
        // The status is 404 for an unknown name and 500 for a known asset whose bytes failed; both
        // send the error text as plain text.
        status = asset != nullptr ? 500 : 404;
        body = bytes.error();
        mime = "text/plain";
    }

    GBytes* data = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_shell->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The charset is added only for text types and JSON. For example "application/json" becomes
    // "application/json; charset=utf-8".
    if (mime.rfind("text/", 0) == 0 || mime == "application/json")
        soup_message_headers_replace(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These unrefs drop only this function's references; the finished response keeps what it still
    // needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// ---------------------------------------------------------------------------
// Shell operations of the bridge.

Result<json> automation_dialog_answer() {
    std::ifstream in(g_shell->options.dialog_answers_path);
    if (!in) return fail("No answer for the dialog: cannot read {}", g_shell->options.dialog_answers_path);
    std::stringstream text;
    text << in.rdbuf();
    json answers = json::parse(text.str(), nullptr, false);
    // The counter rises on every automated dialog, whether or not an answer is found, so answers
    // are consumed in the order dialogs are opened.
    int index = g_shell->dialogs_answered++;
    if (!answers.is_array() || index >= static_cast<int>(answers.size()))
        return fail("No answer for dialog {} in {}", index, g_shell->options.dialog_answers_path);
    return answers[static_cast<size_t>(index)];
}

struct PendingDialog {
    Reply reply;
};

// Accept replies with the path as JSON, and every other response replies null. The handler then
// frees the pending reply and the native dialog.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        pending->reply.ok(file != nullptr ? dump_json(json(std::string(file))) : "null");
        g_free(file);
    } else {
        pending->reply.ok("null");
    }
    delete pending;
    g_object_unref(dialog);
}

void dialog_open(const json& args, Reply reply) {
    bool directory = false;
    std::string title;
    if (args.contains("directory") && !args["directory"].is_null()) {
        if (!args["directory"].is_boolean()) return reply.err("invalid args `directory` for command `dialog_open`: expected a boolean");
        directory = args["directory"].get<bool>();
    }
    if (args.contains("title") && !args["title"].is_null()) {
        if (!args["title"].is_string()) return reply.err("invalid args `title` for command `dialog_open`: expected a string");
        title = args["title"].get<std::string>();
    }
    if (g_shell->options.automation) {
        Result<json> answer = automation_dialog_answer();
        if (!answer.ok()) return reply.err(answer.error());
        // A missing answer, or one that is not a path or null, is answered as an error instead of
        // opening a dialog.
        if (!answer->is_string() && !answer->is_null()) return reply.err("Dialog answer is not a path or null");
        return reply.ok(dump_json(*answer));
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(g_shell->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Optional filters: [{"name": text, "extensions": [text, ...]}]; "*" matches all.
    if (!directory && args.contains("filters") && args["filters"].is_array()) {
        for (const json& f : args["filters"]) {
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string())
                gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
            // Ingestion reads "A.PDF" as it reads "a.pdf": the patterns match
            // letters in either case ("*.[pP][dD][fF]").
            for (const json& ext : f["extensions"]) {
                if (!ext.is_string()) continue;
                std::string e = ext.get<std::string>();
                std::string pattern = "*";
                if (e != "*") {
                    pattern += '.';
                    for (char c : e) {
                        char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
                        // Builds case-insensitive patterns: "PDF" and "pdf" both give
                        // "*.[pP][dD][fF]", and "*" alone gives "*", which matches every file.
                        pattern += lower == upper ? std::string(1, c) : fmt::format("[{}{}]", lower, upper);
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The reply belongs to the dialog from here on; this function returns before the user answers.
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), new PendingDialog{std::move(reply)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_ask_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    // Only the Yes button gives true; closing the dialog any other way gives false.
    pending->reply.ok(response == GTK_RESPONSE_YES ? "true" : "false");
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void dialog_ask(const json& args, Reply reply) {
    if (!args.contains("message") || !args["message"].is_string())
        return reply.err("invalid args `message` for command `dialog_ask`: expected a string");
    std::string message = args["message"].get<std::string>();
    std::string title;
    if (args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();
    if (g_shell->options.automation) {
        Result<json> answer = automation_dialog_answer();
        if (!answer.ok()) return reply.err(answer.error());
        if (!answer->is_boolean()) return reply.err("Dialog answer is not true or false");
        return reply.ok(dump_json(*answer));
    }
    // The "%s" format keeps the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), new PendingDialog{std::move(reply)});
    gtk_widget_show(dialog);
}

// Under automation with a path set, the address is appended as one line and nothing starts.
// Without a path, the real launcher runs even under automation. g_spawn_async does not wait, so
// success only means the launcher started.
Result<bool> launch_browser(const std::string& url) {
    if (g_shell->options.automation && !g_shell->options.opened_urls_path.empty()) {
        std::ofstream out(g_shell->options.opened_urls_path, std::ios::app);
        out << url << '\n';
        if (!out) return fail("Failed to open link: cannot write {}", g_shell->options.opened_urls_path);
        return true;
    }
    // An argument vector, no shell: the address cannot become a command.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("Failed to open link: {}", text);
    }
    return true;
}

// Only http and https addresses are opened, with the scheme matched in any letter case. Success
// replies null.
void open_url(const json& args, Reply reply) {
    if (!args.contains("url") || !args["url"].is_string())
        return reply.err("invalid args `url` for command `open_url`: expected a string");
    std::string url = args["url"].get<std::string>();
    if (!is_web_url(url)) return reply.err(fmt::format("Refused to open '{}': only http and https links are opened", url));
    Result<bool> launched = launch_browser(url);
    if (!launched.ok()) return reply.err(launched.error());
    reply.ok("null");
}

// ---------------------------------------------------------------------------
// The bridge.

Reply make_reply(WebKitScriptMessageReply* message_reply, JSCContext* context) {
    // These references keep the message reply and the script context alive until the posted task
    // below answers and releases them.
    webkit_script_message_reply_ref(message_reply);
    g_object_ref(context);
    return Reply([message_reply, context](CommandOutcome outcome) {
        // Success text is already JSON and is spliced in without escaping: "[1,2]" gives
        // {"ok":[1,2]}. Error text is encoded as a string: bad gives {"err":"bad"}.
        std::string envelope = outcome.ok ? "{\"ok\":" + outcome.text + "}"
                                          : dump_json(json{{"err", outcome.text}});
        // The answer is delivered on the main loop, so a Reply may be completed from any thread.
        main_queue().post([message_reply, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(message_reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(context);
        });
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer) {
    Reply reply = make_reply(message_reply, jsc_value_get_context(value));
    std::string text;
    // A string is taken as the request text. Any other value is serialised to JSON, so the page
    // may post either the text or the object itself.
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s != nullptr ? s : "";
        g_free(s);
    } else {
        char* s = jsc_value_to_json(value, 0);
        text = s != nullptr ? s : "";
        g_free(s);
    }
    // Parsing does not throw. Malformed text gives a discarded value, which fails the object check
    // below.
    json request = json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        reply.err("invalid request: expected {\"cmd\": name, \"args\": {...}}");
        return TRUE;
    }
    std::string cmd = request["cmd"].get<std::string>();
    // Missing or null args become {}; for example {"cmd":"open_url"} reaches open_url and is
    // answered with the missing-url error.
    json args = request.contains("args") && !request["args"].is_null() ? request["args"] : json::object();
    // These three commands are handled before the hook, so the hook never sees them.
    if (cmd == "dialog_open" || cmd == "dialog_ask" || cmd == "open_url") {
        if (!args.is_object()) {
            reply.err(fmt::format("invalid args for command `{}`: expected an object", cmd));
        } else if (cmd == "dialog_open") {
            dialog_open(args, std::move(reply));
        } else if (cmd == "dialog_ask") {
            dialog_ask(args, std::move(reply));
        } else {
            open_url(args, std::move(reply));
        }
        return TRUE;
    }
    // The hook takes the reply over only when it knows the name.
    if (!g_shell->hooks.dispatch || !g_shell->hooks.dispatch(cmd, args, reply))
        reply.err(command_not_found_error(cmd));
    return TRUE;
}

// Links and new windows never load in the web view: web addresses that the
// user clicked go to the system browser, everything else outside the app's
// own origin is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decision types, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri != nullptr ? uri : "";
    NavigationVerdict verdict = navigation_verdict(url, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                                   webkit_navigation_action_is_user_gesture(action));
    // Returning FALSE without a decision lets WebKit load the address.
    if (verdict == NavigationVerdict::Load) return FALSE;
    // The navigation is ignored before the launch, so a failed launch still leaves the view where
    // it was. The failure is only logged, because no reply is waiting.
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::OpenInBrowser) {
        Result<bool> launched = launch_browser(url);
        if (!launched.ok()) std::fprintf(stderr, "%s\n", launched.error().c_str());
    }
    return TRUE;
}

// Handles the page's window.close. It saves, then destroys the window, which reaches on_destroy
// and ends the main loop. The null check keeps a second close from acting.
void on_view_close(WebKitWebView*, gpointer) {
    if (g_shell->window != nullptr) {
        save_all_sessions_on_exit();
        gtk_widget_destroy(g_shell->window);
    }
}

// The automation session drives the existing view instead of a new one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    return g_shell->view;
}

// Reports the name "quorvel" and version 1.0.0 to the automation client, and sends its view
// requests to on_automation_create_view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// ---------------------------------------------------------------------------
// Window theme: follow the desktop's light or dark preference when it is
// known; the web view passes it on to the page as prefers-color-scheme.

void apply_desktop_theme(GSettings* settings) {
    // Only the exact value "prefer-dark" selects the dark theme; every other value, or none,
    // selects light.
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    gboolean dark = scheme != nullptr && g_strcmp0(scheme, "prefer-dark") == 0;
    g_free(scheme);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_theme_changed(GSettings* settings, gchar*, gpointer) { apply_desktop_theme(settings); }

void follow_desktop_theme() {
    // Each missing piece (no schema source, no interface schema, or an older schema without
    // color-scheme) returns quietly and keeps GTK's default. The checks come first because
    // GSettings aborts the program on an unknown schema or key.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return;
    bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return;
    // This settings object is never released, so the change signal keeps firing for the whole run.
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    apply_desktop_theme(settings);
    g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(on_theme_changed), nullptr);
}

GdkPixbuf* load_icon() {
    std::string_view png = icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    // The write and the close must both succeed. On any failure the function returns null, and
    // build_window then ends the process.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf and is released next, so an extra reference keeps the image
    // alive.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

std::string data_directory() {
    // A non-empty environment variable overrides the directory. Otherwise it is quorvel/webview
    // under the XDG user data directory, usually ~/.local/share.
    const char* override_dir = std::getenv("QUORVEL_WEBVIEW_DATA_DIR");
    if (override_dir != nullptr && *override_dir != '\0') return override_dir;
    gchar* dir = g_build_filename(g_get_user_data_dir(), "quorvel", "webview", nullptr);
    std::string out = dir;
    g_free(dir);
    return out;
}

void build_window() {
    g_shell->icon = load_icon();
    if (g_shell->icon == nullptr) shell_failure("Failed to load the application icon");
    gtk_window_set_default_icon(g_shell->icon);

    // Inline scripts of the page are hashed into the policy so they may run. Without an index.html
    // there are no hashes, and the policy allows only 'self'.
    const WebAsset* index = find_web_asset("index.html");
    std::string hashes;
    if (index != nullptr) {
        Result<std::string> html = web_asset_bytes(*index);
        if (!html.ok()) shell_failure(html.error());
        hashes = inline_script_hashes(*html);
    }
    // Must be set before the load below, since on_app_scheme sends it with every response.
    g_shell->csp = content_security_policy(hashes);

    std::string data_dir = data_directory();
    std::string cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    if (context == nullptr) shell_failure("Failed to create the web context");

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, nullptr, nullptr);
    if (g_shell->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail "quorvel" must match the handler name registered next; that name is what the page
    // posts to.
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr))
        shell_failure("Failed to register the page's command bridge");

    // Marked as controlled by automation only when automation is on, matching the automation
    // permission on the context above.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation",
                                              g_shell->options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (view == nullptr) shell_failure("Failed to create the web view");
    g_shell->view = WEBKIT_WEB_VIEW(view);
    // Connected before the first load, so the initial navigation is also checked by
    // on_decide_policy.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) shell_failure("Failed to create the window");
    g_shell->window = window;
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), "MEVOLT_RAG/UI");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_set_icon(GTK_WINDOW(window), g_shell->icon);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

    // Loaded only after every handler is connected; the request is served by on_app_scheme.
    webkit_web_view_load_uri(g_shell->view, "app://localhost/index.html");
    gtk_widget_show_all(window);
}

}  // namespace

std::string command_not_found_error(std::string_view cmd) { return fmt::format("command {} not found", cmd); }

std::string content_security_policy(std::string_view inline_hashes) {
    std::string scripts = "'self'";
    // With an empty hash list the scripts source stays "'self'", with no trailing space.
    if (!inline_hashes.empty()) scripts += fmt::format(" {}", inline_hashes);
    return fmt::format(
        "default-src 'self'; script-src {}; style-src 'self'; img-src 'self'; font-src 'self'; "
        "connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'; "
        "frame-ancestors 'none'",
        scripts);
}

std::string inline_script_hashes(std::string_view html) {
    std::string out;
    size_t pos = 0;
    while (true) {
        // Each match starts after the previous element's closing tag. Scripts with src are
        // skipped, and every inline body gets one token.
        size_t open = html.find("<script", pos);
        if (open == std::string_view::npos) break;
        size_t tag_end = html.find('>', open);
        if (tag_end == std::string_view::npos) break;
        size_t close = html.find("</script", tag_end);
        if (close == std::string_view::npos) break;
        std::string_view tag = html.substr(open, tag_end - open);
        pos = close + 1;
        if (tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
            tag.find("\nsrc=") != std::string_view::npos)
            continue;
        std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sum, reinterpret_cast<const guchar*>(body.data()), static_cast<gssize>(body.size()));
        guint8 digest[32];
        gsize len = sizeof digest;
        g_checksum_get_digest(sum, digest, &len);
        g_checksum_free(sum);
        gchar* b64 = g_base64_encode(digest, len);
        if (!out.empty()) out += ' ';
        out += fmt::format("'sha256-{}'", b64);
        g_free(b64);
    }
    return out;
}

bool is_web_url(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (g_ascii_tolower(url[i]) != prefix[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

NavigationVerdict navigation_verdict(std::string_view url, bool new_window, bool user_gesture) {
    constexpr std::string_view kOrigin = "app://localhost";
    bool own_origin = url == kOrigin || (url.rfind(kOrigin, 0) == 0 && url[kOrigin.size()] == '/');
    // New windows never load, even for the app's own origin. A clicked http or https link goes to
    // the browser; everything else is refused.
    if (!new_window && own_origin) return NavigationVerdict::Load;
    if (user_gesture && is_web_url(url)) return NavigationVerdict::OpenInBrowser;
    return NavigationVerdict::Refuse;
}

EventSink& shell_events() {
    // Allocated once and never destroyed, so events may be emitted at any point before the process
    // ends.
    static ShellEvents* events = new ShellEvents();
    return *events;
}

void run_shell(const ShellOptions& options, ShellHooks hooks) {
    // GTK must start before anything else; without a display the process ends with code 101. The
    // function never returns.
    if (!gtk_init_check(nullptr, nullptr)) shell_failure("Failed to initialize GTK: cannot open the display");
    g_set_prgname("quorvel");
    g_set_application_name("MEVOLT_RAG/UI");
    g_shell = new Shell();
    g_shell->options = options;
    // The order matters: the theme before the window, the window before the tray (which uses its
    // icon), and all of it before the main loop.
    g_shell->hooks = std::move(hooks);
    follow_desktop_theme();
    build_window();
    std::string tray_error = tray_setup();
    // A tray that cannot be created is fatal, but a desktop without a tray host is not, since
    // tray_setup returns no error then.
    if (!tray_error.empty()) shell_failure(tray_error);
    // Blocks until on_destroy calls gtk_main_quit.
    gtk_main();
    // The window was closed (its sessions were saved on the way): normal end.
    end_process(0);
}

}  // namespace quorvel::ui
