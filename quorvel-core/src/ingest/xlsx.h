// A small reader of XLSX (Office Open XML) workbooks: the ZIP archive is read
// with libzip, its XML parts with pugixml.
//
// open_workbook reads the workbook part (found through the package
// relationships), its relationships and the shared strings. sheet_text writes
// the used range of one sheet, the smallest rectangle that holds every cell
// with a value, one line per row: the cell texts joined with " | ", a
// position without a value as "", each line ended by "\n". A used range of
// more than 10 million positions is refused rather than written out.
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

namespace quorvel::ingestor {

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

Result<std::string> sheet_text(const Workbook& book, const WorkbookSheet& sheet);

}  // namespace quorvel::ingestor
