// The shell's own rules that need no window: which links leave for the
// browser, and the content-security policy with the start document's hashes.
#include "shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::ui {
namespace {

using ::testing::HasSubstr;

// The scheme is matched ignoring case, but it must begin the string exactly (a leading space or
// dash fails) and have something after "//". Every other scheme fails, the app's own included.
TEST(ShellTest, OnlyWebAddressesAreOpened) {
    for (const char* url : {"http://example.com", "https://example.com/a?b=c", "HTTPS://EXAMPLE.COM"})
        EXPECT_TRUE(is_web_url(url)) << url;
    for (const char* url : {"file:///etc/passwd", "app://localhost/index.html", "javascript:alert(1)", "http://",
                            "mailto:a@b.c", "ftp://x", " https://x", "-https://x", ""})
        EXPECT_FALSE(is_web_url(url)) << url;
}

// The script with src gets no hash. Only the two inline bodies count, newlines and spaces
// included.
TEST(ShellTest, InlineScriptsOfTheStartDocumentAreHashed) {
    const std::string html =
        "<html><head><script type=\"module\" src=\"/assets/a.js\"></script></head><body>"
        "<script>window.a = 1;</script>"
        "<script type=\"module\">\n  import(\"/x.js\")\n</script></body></html>";
    // Each hash is quoted as a sha256 source, and the hashes are joined by one space.
    EXPECT_EQ(inline_script_hashes(html),
              "'sha256-ShPZs6SyOIfeOg7tsGkUC0BIIQiM/4HlSLumBwNEK6k=' "
              "'sha256-a/a4pR2+/t9V40Bqg8z0BXE1yWrrG+FXUIzdeqU6Hw4='");
    // A document without inline scripts gives an empty string.
    EXPECT_EQ(inline_script_hashes("<p>no scripts</p>"), "");

    // The hashes go after 'self' in script-src. The policy must hold no 'unsafe' keyword, so only
    // hashed inline code may run.
    std::string csp = content_security_policy(inline_script_hashes(html));
    EXPECT_THAT(csp, HasSubstr("default-src 'self';"));
    EXPECT_THAT(csp, HasSubstr("script-src 'self' 'sha256-ShPZs6SyOIfeOg7tsGkUC0BIIQiM/4HlSLumBwNEK6k=' "));
    EXPECT_THAT(csp, ::testing::Not(HasSubstr("unsafe")));
}

}  // namespace
}  // namespace quorvel::ui
