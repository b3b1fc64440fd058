// The page's files served from memory under app://, each with the
// content-security policy and nosniff headers.
#include <fmt/format.h>

#include "shell/shell_internal.h"
#include "shell/web_assets.h"

namespace quorvel::ui {

namespace shell {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const WebAsset* asset = find_web_asset(path);
    // A missing asset is turned into a failed result, so one branch below builds every error body.
    Result<std::string> bytes = asset != nullptr ? web_asset_bytes(*asset)
                                                 : Result<std::string>(fail("Not found: {}", path));
    int status = 200;
    std::string mime = asset != nullptr ? std::string(asset->mime_type) : "text/plain";
    std::string body;
    if (bytes.ok()) {
        body = std::move(bytes.value());
    } else {
        // The status is 404 when no asset has the name and 500 when the asset exists but its bytes
        // could not be produced. Either way the error text is sent as plain text.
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
    // The policy string is built once in build_window before the first page load, so g_shell must
    // already be set when any request arrives.
    soup_message_headers_append(headers, "Content-Security-Policy", g_shell->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Text types and JSON get an explicit charset. For example "text/html" becomes "text/html;
    // charset=utf-8", replacing the type set just above.
    if (mime.rfind("text/", 0) == 0 || mime == "application/json")
        soup_message_headers_replace(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

}  // namespace shell

// Scripts may come from the app's own origin and from any listed inline hashes. With hashes
// "'sha256-A' 'sha256-B'" the result holds "script-src 'self' 'sha256-A' 'sha256-B'". An empty
// argument leaves only 'self'. Every other source is fixed to 'self' or 'none'.
std::string content_security_policy(std::string_view inline_hashes) {
    std::string scripts = "'self'";
    if (!inline_hashes.empty()) scripts += fmt::format(" {}", inline_hashes);
    return fmt::format(
        "default-src 'self'; script-src {}; style-src 'self'; img-src 'self'; font-src 'self'; "
        "connect-src 'self'; frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'; "
        "frame-ancestors 'none'",
        scripts);
}

// Scans the text for script elements without parsing HTML and returns one quoted sha256 token per
// inline script, separated by spaces, or an empty string. An unclosed tag or a missing "</script"
// ends the scan.
std::string inline_script_hashes(std::string_view html) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t open = html.find("<script", pos);
        if (open == std::string_view::npos) break;
        size_t tag_end = html.find('>', open);
        if (tag_end == std::string_view::npos) break;
        size_t close = html.find("</script", tag_end);
        if (close == std::string_view::npos) break;
        std::string_view tag = html.substr(open, tag_end - open);
        // The next search starts past this element's closing tag, so each script is counted once.
        pos = close + 1;
        // A script with a src attribute is external; it is allowed by 'self' and not hashed.
        if (tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
            tag.find("\nsrc=") != std::string_view::npos)
            continue;
        // The hash covers exactly the bytes between '>' and "</script", including whitespace, so
        // any change to the inline text changes its token.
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

}  // namespace quorvel::ui
