// libFuzzer target: config.toml as start-up reads it. The loader refuses a
// file that is not UTF-8 before parsing, so only UTF-8 inputs go on to the
// TOML reader and the table reader. A refusal is the position report: valid
// UTF-8, every line ended by a line feed, the message on the last line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_testing.h"
#include "quorvel/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quorvel::is_valid_utf8(text)) return 0;
    auto config = quorvel::deserialize_app_config(text);
    if (!config) {
        const std::string& report = config.error();
        if (report.size() < 2 || report.back() != '\n' || report[report.size() - 2] == '\n') __builtin_trap();
        if (!quorvel::is_valid_utf8(report)) __builtin_trap();
    }
    return 0;
}
