// Spreadsheets (extensions "csv" and "xlsx"; "ods" is refused) as text cut
// into windows, one line per row with the cells joined by " | ".
//
// - CSV: the bytes decoded as text files are (UTF-8, UTF-16 with a byte-order
//   mark, else Shift_JIS); comma-separated, double-quoted fields that may hold
//   commas and line breaks; empty lines skipped; the first record is the
//   header row and is not written; every record must have as many fields as
//   the header row.
// - XLSX: per sheet in workbook order "## Sheet: {name}\n", the rows of its
//   used range, then an empty line. A sheet that cannot be read keeps its
//   heading and empty line and the other sheets are read as usual.
//
// Errors: "ODS format not yet supported", "Unknown spreadsheet format: {ext}",
// "Failed to read CSV file {path}: {cause}", "Failed to read CSV record:
// {cause}", "Excel file not found: {path}", "Failed to open Excel file:
// {cause}" (also for a package that is no workbook, and for a workbook whose
// text would exceed 256 MiB). A CSV file of more than 256 MiB is refused with
// "Failed to read CSV file {path}: file too large: ...". A failure gives no
// chunks at all; a blank text gives none and no error. Any thread may call these; they keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel::ingest {

// Chunks with source kind "spreadsheet"; chunk k has id and chunk_index k.
Result<std::vector<Chunk>> read_spreadsheet(const std::filesystem::path& path,
                                            std::uint64_t chunk_size, std::uint64_t chunk_overlap);

// The workbook's text, trimmed.
Result<std::string> read_excel_workbook(const std::filesystem::path& path);

// The text of decoded CSV data: every record after the header row as one
// line. Fails with "Failed to read CSV record: {cause}".
Result<std::string> csv_text(std::string_view data);

}  // namespace quorvel::ingest
