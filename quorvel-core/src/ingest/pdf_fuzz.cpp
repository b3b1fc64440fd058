// libFuzzer target: PDF text extraction must turn any file into text or an
// error, never crash, hang or run away with memory; the text is valid UTF-8.
// Each input is written to a scratch file of this process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/pdf.h"
#include "quorvel/text_util.h"
#include "testing/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quorvel::testing::ScratchDir dir;
    const auto path = dir.write("input.pdf", std::string_view(reinterpret_cast<const char*>(data), size));
    auto text = quorvel::ingest::extract_pdf_text(path);
    if (text && !quorvel::is_valid_utf8(*text)) __builtin_trap();
    return 0;
}
