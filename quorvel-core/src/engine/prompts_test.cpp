// Prompt assembly: era table, local time with offset, context and history.
#include "quorvel/prompts.h"
#include "engine/engine_testing.h"
#include "engine/prompt_history.h"
#include "base/clock_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace quorvel {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
    // Saves any existing TZ before overwriting it, then calls tzset so that the C library reads
    // the new zone.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Restores the saved value, or removes TZ when there was none, so that later tests see the
    // zone they started with.
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was unset, which tells the destructor to unset it rather than restore it.
    std::optional<std::string> old_;
};

// Builds a time_t from UTC calendar fields with timegm, independent of the TZ that the test sets.
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Each era's last day is paired with the next era's first day, so a wrongly ordered row or a
// comparison off by one shows in a neighbouring case; 1912-07-30 checks the fallback row.
TEST(PromptsTest, EraTableBoundaries) {
    struct Case {
        int y;
        unsigned m, d;
        const char* text;
    } cases[] = {
        {2019, 4, 30, "平成31年"}, {2019, 5, 1, "令和1年"},   {1989, 1, 7, "昭和64年"},
        {1989, 1, 8, "平成1年"},   {1926, 12, 24, "大正15年"}, {1926, 12, 25, "昭和1年"},
        {2025, 1, 1, "令和7年"},   {2025, 12, 31, "令和7年"},  {1912, 7, 30, "大正1年"},
        {2018, 12, 31, "平成30年"}, {2020, 1, 1, "令和2年"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(era_text(c.y, c.m, c.d), c.text) << c.y << "-" << c.m << "-" << c.d;
    }
    EXPECT_EQ(koki_year(2025), 2685);
}

// The local date picks the newest era's year 1, while the UTC date would give the previous era's
// year 31, so the expected text fails if UTC is used.
TEST(PromptsTest, SystemPromptFollowsTheLocalDateNotUtc) {
    ScopedTimeZone tz("Asia/Tokyo");
    // 2019-04-30 15:30 UTC is already 2019-05-01 in Japan.
    EXPECT_EQ(build_system_prompt_at(utc(2019, 4, 30, 15, 30, 5)),
              "You are a helpful assistant. Answer the user's question based on the provided context. "
              "If the context doesn't contain relevant information, say so honestly.\n"
              "Today's date and time is 2019-05-01 00:30:05 +09:00 (令和1年 / Koki 2679).");
}

// Covers zero, negative, daylight-saving and half-hour offsets; St. John's at 00:00 UTC on
// 2025-01-01 is still 2024-12-31 locally.
TEST(PromptsTest, OffsetIsWrittenWithSignHoursAndMinutes) {
    struct Case {
        const char* tz;
        std::time_t t;
        const char* text;
    } cases[] = {
        {"UTC", utc(2025, 3, 1, 12, 0, 0), "2025-03-01 12:00:00 +00:00"},
        {"America/New_York", utc(2025, 1, 15, 12, 0, 0), "2025-01-15 07:00:00 -05:00"},
        {"America/New_York", utc(2025, 7, 15, 12, 0, 0), "2025-07-15 08:00:00 -04:00"},  // daylight saving
        {"Asia/Kolkata", utc(2025, 3, 1, 0, 0, 0), "2025-03-01 05:30:00 +05:30"},
        {"America/St_Johns", utc(2025, 1, 1, 0, 0, 0), "2024-12-31 20:30:00 -03:30"},
    };
    for (const Case& c : cases) {
        // Each case gets a new scope, so each zone is restored before the next one is set.
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(local_date_time_text(c.t), c.text) << c.tz;
    }
    // St. John's local year is 2024 at that moment, so the era year is 2024 - 2018 = 6 and Koki is
    // 2684.
    ScopedTimeZone tz("America/St_Johns");
    // The era and the Koki year follow the local year, not the UTC one.
    EXPECT_NE(build_system_prompt_at(utc(2025, 1, 1, 0, 0, 0)).find("(令和6年 / Koki 2684)."), std::string::npos);
}

// Compares against a local time that the test reads itself, so it holds in whatever zone the
// process runs.
TEST(PromptsTest, CurrentSystemPromptHasTheCurrentYear) {
    std::string prompt = build_system_prompt();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_NE(prompt.find(" / Koki " + std::to_string(local.tm_year + 1900 + 660) + ")."), std::string::npos) << prompt;
}

// The prompt's moment is the system's wall clock, so a test clock fixes it.
TEST(PromptsTest, CurrentSystemPromptReadsTheWallClock) {
    ScopedTimeZone tz("Asia/Tokyo");
    // The fake clock is 999 ms past a whole second, so the expected prompt shows that the fraction
    // is dropped.
    set_wall_clock_for_testing([] {
        return std::chrono::system_clock::from_time_t(utc(2019, 4, 30, 15, 30, 5)) + std::chrono::milliseconds(999);
    });
    const std::string prompt = build_system_prompt();
    // Cleared right after use so that later tests read the real wall clock again.
    set_wall_clock_for_testing(nullptr);
    EXPECT_EQ(prompt, build_system_prompt_at(utc(2019, 4, 30, 15, 30, 5)));
}

SearchHit hit(std::string path, std::string content, float score) {
    SearchHit h;
    h.chunk.file_path = std::move(path);
    h.chunk.content = std::move(content);
    h.score = score;
    return h;
}

// Empty content still leaves the newline after the header, and a path's own brackets or newline
// pass through unescaped; -0.126 rounds to -0.13.
TEST(PromptsTest, ContextBlockNumbersHitsAndRoundsScores) {
    EXPECT_EQ(build_context({}), "");
    EXPECT_EQ(build_context({hit("a.txt", "alpha", 1.0f)}), "[1] (source: a.txt, score: 1.00)\nalpha");
    EXPECT_EQ(build_context({hit("dir/[x]\n.md", "line1\nline2", 0.5f), hit("b.pdf", "", 0.8349f),
                             hit("c.csv", "γ", -0.126f)}),
              "[1] (source: dir/[x]\n.md, score: 0.50)\nline1\nline2"
              "\n\n---\n\n[2] (source: b.pdf, score: 0.83)\n"
              "\n\n---\n\n[3] (source: c.csv, score: -0.13)\nγ");
}

// "User" and "tool" are dropped by the exact role match, leaving five of the six messages after
// the summary; " q2 " keeps its spaces.
TEST(PromptsTest, HistoryKeepsKnownRolesAfterTheSummary) {
    Conversation c = new_conversation("20250517_093015");
    c.summary = "前の話";
    c.messages = {{"user", "q1", "1"}, {"assistant", "a1", "2"}, {"User", "capital", "3"},
                  {"tool", "t", "4"},  {"system", "s", "5"},     {"user", " q2 ", "6"}};
    std::vector<ChatMessage> h = engine::build_history_messages(c);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].role, ChatRole::System);
    EXPECT_EQ(h[0].content, "これまでの会話の要約:\n\n前の話");
    EXPECT_EQ(h[1].role, ChatRole::User);
    EXPECT_EQ(h[1].content, "q1");
    EXPECT_EQ(h[2].role, ChatRole::Assistant);
    EXPECT_EQ(h[3].role, ChatRole::System);
    EXPECT_EQ(h[3].content, "s");
    EXPECT_EQ(h[4].content, " q2 ");

    // An empty summary still yields a system message with an empty body, while a fresh
    // conversation yields nothing.
    Conversation only_summary = new_conversation("x");
    only_summary.summary = "";
    std::vector<ChatMessage> s = engine::build_history_messages(only_summary);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].content, "これまでの会話の要約:\n\n");
    EXPECT_TRUE(engine::build_history_messages(new_conversation("y")).empty());
}

// The history's own system message stays after the context message, and the new message is kept
// untrimmed at the end.
TEST(PromptsTest, ChatMessagesInTheirOrder) {
    std::vector<ChatMessage> full =
        build_chat_messages("SYS", "CTX", {{ChatRole::System, "SUM"}, {ChatRole::User, "old"}}, "  new \n");
    ASSERT_EQ(full.size(), 5u);
    EXPECT_EQ(full[0].role, ChatRole::System);
    EXPECT_EQ(full[0].content, "SYS");
    EXPECT_EQ(full[1].role, ChatRole::User);
    EXPECT_EQ(full[1].content, "以下のコンテキストを参考に回答してください。\n\nCTX");
    EXPECT_EQ(full[2].content, "SUM");
    EXPECT_EQ(full[3].content, "old");
    EXPECT_EQ(full[4].role, ChatRole::User);
    EXPECT_EQ(full[4].content, "  new \n");

    // With an empty context no context message is made, leaving only the system prompt and the
    // question.
    std::vector<ChatMessage> bare = build_chat_messages("SYS", "", {}, "q");
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[1].content, "q");
}

}  // namespace
}  // namespace quorvel
