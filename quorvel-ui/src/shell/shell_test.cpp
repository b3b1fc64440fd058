// The shell's own rules that need no window: which links leave for the
// browser, and the content-security policy with the start document's hashes.
#include "shell/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::ui {
namespace {

using ::testing::HasSubstr;

// Checks is_web_url: http and https in any letter case pass; a scheme with no host, any other
// scheme, and any character before the scheme (even a space or a dash) fail.
TEST(ShellTest, OnlyWebAddressesAreOpened) {
    for (const char* url : {"http://example.com", "https://example.com/a?b=c", "HTTPS://EXAMPLE.COM"})
        EXPECT_TRUE(is_web_url(url)) << url;
    for (const char* url : {"file:///etc/passwd", "app://localhost/index.html", "javascript:alert(1)", "http://",
                            "mailto:a@b.c", "ftp://x", " https://x", "-https://x", ""})
        EXPECT_FALSE(is_web_url(url)) << url;
}

TEST(ShellTest, NavigationStaysOnTheAppAndOnlyClickedWebLinksLeave) {
    using V = NavigationVerdict;
    // One row per request: the address, whether it asks for a new window, whether the user asked
    // for it, and the expected verdict.
    struct Case {
        const char* url;
        bool new_window;
        bool user_gesture;
        V verdict;
    };
    // Only the app's own origin loads, and only in the main view. A web address goes to the
    // browser only with a user gesture, new window or not. The host must be exactly localhost, so
    // a host that merely starts with it is refused.
    const Case cases[] = {
        {"app://localhost/index.html", false, false, V::Load},
        {"app://localhost", false, false, V::Load},
        {"app://localhost/", true, true, V::Refuse},  // no second window
        {"https://example.com/x", false, true, V::OpenInBrowser},
        {"https://example.com/x", true, true, V::OpenInBrowser},
        // Asked for by the content (a meta refresh), not by the user.
        {"https://example.com/x", false, false, V::Refuse},
        {"http://example.com/x", true, false, V::Refuse},
        // Away from the app's own origin.
        {"about:blank", false, false, V::Refuse},
        {"app://", false, false, V::Refuse},
        {"app://other/index.html", false, true, V::Refuse},
        {"app://localhost.evil/index.html", false, false, V::Refuse},
        {"data:text/html,x", false, true, V::Refuse},
        {"file:///etc/passwd", false, true, V::Refuse},
        {"", false, true, V::Refuse},
    };
    // The failure message prints the whole row, since the same address appears in several rows.
    for (const Case& c : cases)
        EXPECT_EQ(navigation_verdict(c.url, c.new_window, c.user_gesture), c.verdict)
            << c.url << " new_window=" << c.new_window << " gesture=" << c.user_gesture;
}

// The document has one external module script and two inline scripts, so exactly two sources are
// expected, joined by one space.
TEST(ShellTest, InlineScriptsOfTheStartDocumentAreHashed) {
    const std::string html =
        "<html><head><script type=\"module\" src=\"/assets/a.js\"></script></head><body>"
        "<script>window.a = 1;</script>"
        "<script type=\"module\">\n  import(\"/x.js\")\n</script></body></html>";
    EXPECT_EQ(inline_script_hashes(html),
              "'sha256-ShPZs6SyOIfeOg7tsGkUC0BIIQiM/4HlSLumBwNEK6k=' "
              "'sha256-a/a4pR2+/t9V40Bqg8z0BXE1yWrrG+FXUIzdeqU6Hw4='");
    // With no inline script the result is empty, not a lone space.
    EXPECT_EQ(inline_script_hashes("<p>no scripts</p>"), "");

    // The policy puts the hashes after 'self' in script-src and has no source keyword containing
    // "unsafe".
    std::string csp = content_security_policy(inline_script_hashes(html));
    EXPECT_THAT(csp, HasSubstr("default-src 'self';"));
    EXPECT_THAT(csp, HasSubstr("script-src 'self' 'sha256-ShPZs6SyOIfeOg7tsGkUC0BIIQiM/4HlSLumBwNEK6k=' "));
    EXPECT_THAT(csp, ::testing::Not(HasSubstr("unsafe")));
}

}  // namespace
}  // namespace quorvel::ui
