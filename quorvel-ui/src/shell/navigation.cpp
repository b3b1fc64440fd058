// Links: what the web view may load, and handing web addresses to the
// system browser (on a click in the page, or by the page's open_url).
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "shell/shell_internal.h"

namespace quorvel::ui {

namespace shell {

namespace {

using json = nlohmann::json;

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

}  // namespace

void open_url(const json& args, Reply reply) {
    if (!args.contains("url") || !args["url"].is_string())
        return reply.err("invalid args `url` for command `open_url`: expected a string");
    std::string url = args["url"].get<std::string>();
    if (!is_web_url(url)) return reply.err(fmt::format("Refused to open '{}': only http and https links are opened", url));
    Result<bool> launched = launch_browser(url);
    if (!launched.ok()) return reply.err(launched.error());
    reply.ok("null");
}

// Links and new windows never load in the web view: web addresses that the
// user clicked go to the system browser, everything else outside the app's
// own origin is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri != nullptr ? uri : "";
    NavigationVerdict verdict = navigation_verdict(url, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                                   webkit_navigation_action_is_user_gesture(action));
    if (verdict == NavigationVerdict::Load) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::OpenInBrowser) {
        Result<bool> launched = launch_browser(url);
        if (!launched.ok()) std::fprintf(stderr, "%s\n", launched.error().c_str());
    }
    return TRUE;
}

}  // namespace shell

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
    if (!new_window && own_origin) return NavigationVerdict::Load;
    if (user_gesture && is_web_url(url)) return NavigationVerdict::OpenInBrowser;
    return NavigationVerdict::Refuse;
}

}  // namespace quorvel::ui
