// A small reader of XLSX (Office Open XML) workbooks: the ZIP archive is read
// with libzip, its XML parts with pugixml.
//
// open_workbook reads the workbook part (found through the package
// relationships; a package whose main part is no workbook is refused), its
// relationships and the shared strings. sheet_text writes
// the used range of one sheet, the smallest rectangle that holds every cell
// with a value, one line per row: the cell texts joined with " | ", a
// position without a value as "", each line ended by "\n". A used range of
// more than 10 million positions is refused rather than written out, and so
// is a part that inflates to more than 256 MiB or a sheet whose text would
// be larger than the caller allows.
// Cell texts: text as stored (shared, inline, formula result, ISO date; the
// "_xHHHH_" form of characters XML cannot carry is decoded),
// numbers in their shortest round-trip decimal form without exponent (dates
// stay serial numbers), booleans "true"/"false", error codes such as "#N/A".
//
// Errors carry the archive's or the XML parser's own text. A Workbook is a
// plain value; any thread may use its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel::ingest {

struct WorkbookSheet {
    std::string name;
    std::string part;  // archive entry of the sheet; "" when the workbook names none
};

struct Workbook {
    std::filesystem::path path;
    std::vector<WorkbookSheet> sheets;  // in workbook order, hidden sheets included
    std::vector<std::string> shared_strings;
};

Result<Workbook> open_workbook(const std::filesystem::path& path);

// Fails with `too_large` set when the sheet part inflates beyond its limit
// or the sheet's text would exceed `max_bytes`; such a failure is the whole
// file's, where other failures only lose the one sheet.
Result<std::string> sheet_text(const Workbook& book, const WorkbookSheet& sheet, std::uint64_t max_bytes,
                               bool& too_large);

}  // namespace quorvel::ingest
