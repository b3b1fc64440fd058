// Oniguruma regexes of the tokenizer (kept apart from ICU: both headers
// define UChar).
#include <mutex>

#include <oniguruma.h>

#include "tokenizer/tokenizer_text.h"

namespace quorvel::tok {

namespace {
std::once_flag onig_once;
}

Result<std::shared_ptr<Regex>> Regex::compile(std::string_view pattern) {
    std::call_once(onig_once, [] {
        OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encs, 1);
        // A pattern that backtracks without end gives up instead of hanging
        // (a search that gives up ends the matching there).
        onig_set_retry_limit_in_search(100000000UL);
    });
    std::shared_ptr<Regex> r(new Regex());
    regex_t* reg = nullptr;
    OnigErrorInfo einfo;
    auto start = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&reg, start, start + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &einfo);
    if (rc != ONIG_NORMAL) {
        OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(msg, rc, &einfo);
        return fail("invalid regex \"{}\": {}", pattern, reinterpret_cast<const char*>(msg));
    }
    r->reg_ = reg;
    return r;
}

Regex::~Regex() {
    if (reg_) onig_free(static_cast<regex_t*>(reg_));
}

void Regex::find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    out.clear();
    auto reg = static_cast<regex_t*>(reg_);
    auto str = reinterpret_cast<const OnigUChar*>(text.data());
    auto end = str + text.size();
    OnigRegion* region = onig_region_new();
    std::size_t pos = 0;
    bool have_last = false;
    std::size_t last_match_end = 0;
    while (pos <= text.size()) {
        onig_region_clear(region);
        int r = onig_search(reg, str, end, str + pos, end, region, ONIG_OPTION_NONE);
        if (r < 0) break;
        auto s = static_cast<std::size_t>(region->beg[0]);
        auto e = static_cast<std::size_t>(region->end[0]);
        if (s == e && have_last && last_match_end == e) {
            // No empty match right after the previous one: step one character.
            pos += pos < text.size() ? char_len(static_cast<unsigned char>(text[pos])) : 1;
            continue;
        }
        pos = e;
        have_last = true;
        last_match_end = e;
        out.emplace_back(s, e);
    }
    onig_region_free(region, 1);
}

}  // namespace quorvel::tok
