// Prompt assembly: system prompt, context block, history and message list.
#include "quorvel/prompts.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "engine/engine_testing.h"
#include "engine/prompt_history.h"
#include "quorvel/clock.h"

namespace quorvel {

namespace {

// Rows are compared by their first day only, so kEras must stay ordered newest first for the first
// match to be the right era.
struct EraRow {
    const char* name;
    int first_year;
    unsigned first_month;
    unsigned first_day;
    int offset;  // era year = year - offset
};

// Tried from the top; a date belongs to the first row whose first day it has reached.
constexpr EraRow kEras[] = {
    {"令和", 2019, 5, 1, 2018},
    {"平成", 1989, 1, 8, 1988},
    {"昭和", 1926, 12, 25, 1925},
};
// This row is used for any date before the last row of kEras, and its zero start day is never
// compared; with offset 1911, 1926-12-24 gives year 15.
constexpr EraRow kEarliestEra = {"大正", 0, 0, 0, 1911};

// True when the date is on or after the row's first day; 1989-01-07 against 1989-01-08 matches the
// year and the month, then 7 < 8 gives false.
bool reached(int y, unsigned m, unsigned d, const EraRow& row) {
    if (y != row.first_year) return y > row.first_year;
    if (m != row.first_month) return m > row.first_month;
    return d >= row.first_day;
}

}  // namespace

// For 2019-04-30 the first row is not reached but the second is, so the text uses that row's name
// and 2019 - 1988 = 31.
std::string era_text(int year, unsigned month, unsigned day) {
    const EraRow* row = &kEarliestEra;
    for (const EraRow& r : kEras) {
        if (reached(year, month, day, r)) {
            row = &r;
            break;
        }
    }
    return fmt::format("{}{}年", row->name, year - row->offset);
}

int koki_year(int year) { return year + 660; }

// tzset runs first so that a TZ change made since the last call reaches localtime_r.
std::string local_date_time_text(std::time_t t) {
    tzset();
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // strftime has no "%:z": the offset comes from tm_gmtoff, daylight saving included.
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The magnitude splits into positive parts: an offset of -12600 s gives 3 hours and 30
    // minutes, written -03:30.
    long a = std::labs(offset);
    return fmt::format("{} {}{:02}:{:02}", std::string_view(buf, n), sign, a / 3600, (a % 3600) / 60);
}

// The era and the year come from the local date, not from UTC, and the month and day are made
// 1-based for era_text.
std::string build_system_prompt_at(std::time_t t) {
    tzset();
    std::tm local{};
    localtime_r(&t, &local);
    const int y = local.tm_year + 1900;
    const unsigned m = static_cast<unsigned>(local.tm_mon + 1);
    const unsigned d = static_cast<unsigned>(local.tm_mday);
    return fmt::format(
        "You are a helpful assistant. Answer the user's question based on the provided context. "
        "If the context doesn't contain relevant information, say so honestly.\n"
        "Today's date and time is {} ({} / Koki {}).",
        local_date_time_text(t), era_text(y, m, d), koki_year(y));
}

// Only whole seconds are kept, so a moment 999 ms past a second gives the same prompt as that
// second.
std::string build_system_prompt() {
    const auto since_1970 = std::chrono::floor<std::chrono::seconds>(wall_clock_now().time_since_epoch());
    return build_system_prompt_at(static_cast<std::time_t>(since_1970.count()));
}

// Hits are numbered from 1 in list order; no hits give an empty string, and scores show two
// decimals, so 0.8349 becomes 0.83.
std::string build_context(const std::vector<SearchHit>& hits) {
    std::string out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i > 0) out += "\n\n---\n\n";
        const SearchHit& h = hits[i];
        out += fmt::format("[{}] (source: {}, score: {:.2f})\n{}", i + 1, h.chunk.file_path, h.score, h.chunk.content);
    }
    return out;
}

// A summary that is set, even an empty one, comes first; roles must match exactly, so "User" or
// "tool" is dropped.
std::vector<ChatMessage> engine::build_history_messages(const Conversation& conversation) {
    std::vector<ChatMessage> out;
    if (conversation.summary) {
        out.push_back({ChatRole::System, fmt::format("これまでの会話の要約:\n\n{}", *conversation.summary)});
    }
    for (const Message& m : conversation.messages) {
        if (m.role == "user") {
            out.push_back({ChatRole::User, m.content});
        } else if (m.role == "assistant") {
            out.push_back({ChatRole::Assistant, m.content});
        } else if (m.role == "system") {
            out.push_back({ChatRole::System, m.content});
        }
    }
    return out;
}

// The context becomes a user message only when it is non-empty; history is taken by value so that
// its messages can be moved out.
std::vector<ChatMessage> build_chat_messages(std::string system_prompt, const std::string& context,
                                             std::vector<ChatMessage> history, std::string user_message) {
    std::vector<ChatMessage> out;
    out.reserve(history.size() + 3);
    out.push_back({ChatRole::System, std::move(system_prompt)});
    if (!context.empty()) {
        out.push_back({ChatRole::User, fmt::format("以下のコンテキストを参考に回答してください。\n\n{}", context)});
    }
    for (ChatMessage& m : history) out.push_back(std::move(m));
    out.push_back({ChatRole::User, std::move(user_message)});
    return out;
}

}  // namespace quorvel
