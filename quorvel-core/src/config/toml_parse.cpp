// The stack of a TOML parse: see toml_parse.h for the library version this
// was checked against.
//
// The parser and the tree's destructor recurse once per level of nesting, and
// dotted keys and headers nest without limit: measured with toml++ 3.3.0 built
// as here (-O2), 64 bytes of stack per level, so a 2 MB file of one dotted
// key (1,000,000 levels) needs 64 MB. That is why a deep document gets a
// thread of its own with a stack sized to it, and not a thread of the core's
// worker pool: those have the system's default stack (8 MiB here), which such
// a file would overflow, and giving every pool thread a stack this large
// would only reserve address space for nothing.
#include "config/toml_parse.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <utility>

#include "config/toml_report.h"

namespace quorvel::config {

namespace {

// Documents that may nest deeper than this are not parsed on the caller's
// stack; the allowance per level leaves room for builds with sanitizers.
constexpr std::size_t kInlineBound = 10000;
constexpr std::size_t kBytesPerLevel = 512;

// An upper bound of the depth of the parsed tree: every level comes from a
// key separator, a bracket or a brace outside strings and comments.
std::size_t nesting_bound(std::string_view text) {
    std::size_t bound = 1;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto starts = [&](std::size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
    while (i < n) {
        char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
        } else if (starts(i, "\"\"\"")) {
            i += 3;
            while (i < n && !starts(i, "\"\"\"")) i += text[i] == '\\' ? 2 : 1;
            i += 3;
        } else if (starts(i, "'''")) {
            i += 3;
            while (i < n && !starts(i, "'''")) ++i;
            i += 3;
        } else if (c == '"') {
            ++i;
            while (i < n && text[i] != '"' && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '\'') {
            ++i;
            while (i < n && text[i] != '\'' && text[i] != '\n') ++i;
            ++i;
        } else {
            if (c == '.' || c == '[' || c == '{') ++bound;
            ++i;
        }
    }
    return bound;
}

struct ParseJob {
    std::string_view text;
    Result<AppConfig> (*parse)(std::string_view);
    std::optional<Result<AppConfig>> result;
};

void* run_parse_job(void* arg) {
    auto* job = static_cast<ParseJob*>(arg);
    try {
        job->result.emplace(job->parse(job->text));
    } catch (const std::exception& e) {
        job->result.emplace(Error{render_toml_report(job->text, std::nullopt, {}, e.what())});
    }
    return nullptr;
}

}  // namespace

Result<AppConfig> run_toml_parse(std::string_view text, Result<AppConfig> (*parse)(std::string_view)) {
    std::size_t bound = nesting_bound(text);
    if (bound <= kInlineBound) return parse(text);

    ParseJob job{text, parse, std::nullopt};
    const std::size_t stack_size = (std::size_t{32} << 20) + bound * kBytesPerLevel;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    bool started = bound < (std::size_t{1} << 40) / kBytesPerLevel &&
                   pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                   pthread_create(&thread, &attr, run_parse_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        return Error{render_toml_report(text, std::nullopt, {}, "document nests too deeply to be read")};
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace quorvel::config
