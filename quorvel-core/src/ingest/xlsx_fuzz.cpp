// libFuzzer target: XLSX workbooks as the ingestion reads them, in two forms.
// - An input that begins with "PK" is the workbook file itself: the archive
//   reader meets damaged headers, sizes and compressed data.
// - Any other input is the text of the XML parts, separated by lines
//   "=====": the package relationships, the workbook, its relationships,
//   the shared strings and the sheets, in this order. The target stores them
//   in a fresh archive, so that the XML and the cell readers see the
//   mutations directly, not through compression; parts left out are absent
//   from the archive.
// Any file gives chunks of valid UTF-8 (the chunker repairs what the XML
// parts hold) or an error.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/spreadsheet.h"
#include "quorvel/text_util.h"
#include "testing/fuzz_parts.h"
#include "testing/scratch_dir.h"

namespace {

const char* const kParts[] = {
    "_rels/.rels",
    "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels",
    "xl/sharedStrings.xml",
    "xl/worksheets/sheet1.xml",
    "xl/worksheets/sheet2.xml",
};

// Writes the parts, uncompressed, as the archive `path`; false when libzip
// refuses (the input is skipped then).
bool write_archive(const std::string& path, std::string_view input) {
    const std::vector<std::string_view> parts = quorvel::testing::split_fuzz_parts(input, std::size(kParts));
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (z == nullptr) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        zip_source_t* src = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
        zip_int64_t index = src == nullptr ? -1 : zip_file_add(z, kParts[i], src, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quorvel::testing::ScratchDir dir;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto path = dir / "input.xlsx";
    if (input.substr(0, 2) == "PK") {
        dir.write("input.xlsx", input);
    } else if (!write_archive(path.string(), input)) {
        return 0;
    }
    auto chunks = quorvel::ingest::read_spreadsheet(path, 64, 16);
    if (chunks) {
        for (const auto& c : *chunks) {
            if (!quorvel::is_valid_utf8(c.content) || c.content.empty()) __builtin_trap();
        }
    }
    return 0;
}
