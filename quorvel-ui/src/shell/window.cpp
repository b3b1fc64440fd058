// The window, its web view and the process around them: building and
// wiring every part, following the desktop's theme, hiding to the
// notification area, and ending the process.
#include <dirent.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/icon.h"
#include "shell/shell_internal.h"
#include "shell/web_assets.h"

namespace quorvel::ui {
namespace shell {

Shell* g_shell = nullptr;

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker tasks may still run: no static destructors, no joins.
    std::_Exit(code);
}

[[noreturn]] void shell_failure(const std::string& text) {
    // The application state's own failure, when it has one, is the one told.
    if (g_shell != nullptr && g_shell->settle) std::exchange(g_shell->settle, nullptr)();
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(101);
}

void show_main_window() {
    if (g_shell == nullptr || g_shell->window == nullptr) return;
    GtkWindow* w = GTK_WINDOW(g_shell->window);
    // Un-minimise before showing: a window shown while still iconified comes
    // back minimised and would be hidden again at once.
    gtk_window_deiconify(w);
    gtk_widget_show(g_shell->window);
    gtk_window_present(w);
}

namespace {

// True when every session was saved (or there is nothing to save with).
bool save_all_sessions_on_exit() {
    if (g_shell == nullptr || !g_shell->hooks.save_all) return true;
    return g_shell->hooks.save_all();
}

// The window is about to close and the main loop to end: save now, and end
// with 1 afterwards if that failed.
void save_before_close() {
    if (!save_all_sessions_on_exit()) g_shell->exit_code = 1;
}

// Logout, shutdown, a closed terminal or Ctrl+C: the same as "quit". GLib
// runs this on the main loop; the signal handler itself only wakes it.
gboolean on_end_signal(gpointer) {
    save_and_exit();
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    // Hide to the notification area, but only while an icon is there to bring
    // the window back: without a tray host the window would be lost.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) && tray_icon_shown()) {
        gtk_widget_hide(widget);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    save_before_close();
    return FALSE;  // the close goes on
}

void on_destroy(GtkWidget*, gpointer) {
    if (g_shell != nullptr) {
        g_shell->window = nullptr;
        g_shell->view = nullptr;
    }
    gtk_main_quit();
}

void on_view_close(WebKitWebView*, gpointer) {
    if (g_shell->window != nullptr) {
        save_before_close();
        gtk_widget_destroy(g_shell->window);
    }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    return g_shell->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorvel");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Window theme: follow the desktop's light or dark preference when it is
// known; the web view passes it on to the page as prefers-color-scheme.

void apply_desktop_theme(GSettings* settings) {
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    gboolean dark = scheme != nullptr && g_strcmp0(scheme, "prefer-dark") == 0;
    g_free(scheme);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_theme_changed(GSettings* settings, gchar*, gpointer) { apply_desktop_theme(settings); }

void follow_desktop_theme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return;
    bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    apply_desktop_theme(settings);
    g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(on_theme_changed), nullptr);
}

GdkPixbuf* load_icon() {
    std::string_view png = icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

std::string data_directory() {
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

    const WebAsset* index = find_web_asset("index.html");
    std::string hashes;
    if (index != nullptr) {
        Result<std::string> html = web_asset_bytes(*index);
        if (!html.ok()) shell_failure(html.error());
        hashes = inline_script_hashes(*html);
    }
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
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr))
        shell_failure("Failed to register the page's command bridge");

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation",
                                              g_shell->options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    if (view == nullptr) shell_failure("Failed to create the web view");
    g_shell->view = WEBKIT_WEB_VIEW(view);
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
}

}  // namespace

void save_and_exit() { end_process(save_all_sessions_on_exit() ? 0 : 1); }

}  // namespace shell

void set_shell_locale() {
    gtk_disable_setlocale();
    if (std::setlocale(LC_ALL, "") == nullptr)
        g_log("Gtk", G_LOG_LEVEL_WARNING, "Locale not supported by C library.\n\tUsing the fallback 'C' locale.");
}

void start_shell(const ShellOptions& options, std::function<void()> settle) {
    using namespace shell;
    g_shell = new Shell();
    g_shell->options = options;
    g_shell->settle = std::move(settle);
    if (!gtk_init_check(nullptr, nullptr)) shell_failure("Failed to initialize GTK: cannot open the display");
    g_set_prgname("quorvel");
    g_set_application_name("MEVOLT_RAG/UI");
    follow_desktop_theme();
    build_window();
    // The page loads while the state is built; its requests wait for it. So
    // may a driver's session start: its requests to the page wait as well.
    if (g_shell->options.automation) {
        WebKitWebContext* context = webkit_web_view_get_context(g_shell->view);
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    webkit_web_view_load_uri(g_shell->view, "app://localhost/index.html");
}

namespace {
std::atomic<bool> g_state_built{false};
}  // namespace

void notify_state_built() {
    g_state_built.store(true);
    g_main_context_wakeup(nullptr);
}

void wait_for_state() {
    while (!g_state_built.load()) g_main_context_iteration(nullptr, TRUE);
}

void end_page_processes() {
    // WebKit offers no way to end its network process, nor its web process
    // while that one is still starting: every child of this process is one of
    // them at this point, and is killed.
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            gchar* stat = nullptr;
            if (!g_file_get_contents(fmt::format("/proc/{}/stat", pid).c_str(), &stat, nullptr, nullptr)) continue;
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const char* after_name = std::strrchr(stat, ')');
            char state = 0;
            long parent = 0;
            if (after_name != nullptr && std::sscanf(after_name + 1, " %c %ld", &state, &parent) == 2 && parent == self)
                children.push_back(static_cast<pid_t>(pid));
            g_free(stat);
        }
        ::closedir(proc);
    }
    for (pid_t child : children) ::kill(child, SIGKILL);
    // GLib may reap them first; then they are gone already.
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
}

void run_shell(ShellHooks hooks) {
    using namespace shell;
    g_shell->settle = nullptr;
    g_shell->hooks = std::move(hooks);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_end_signal, nullptr);
    g_shell->serving = true;
    serve_held_requests();
    gtk_widget_show_all(g_shell->window);
    std::string tray_error = tray_setup();
    if (!tray_error.empty()) shell_failure(tray_error);
    gtk_main();
    // The window was closed (its sessions were saved on the way): normal end.
    end_process(g_shell->exit_code);
}

}  // namespace quorvel::ui
