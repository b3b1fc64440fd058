// Text of a PDF document, page by page in document order.
//
// Each page's text (what its text-showing operators show, in content order)
// is followed by one "\n"; the whole is trimmed. Every page the page tree
// reaches is read, whatever count its root states; content entries that do
// not resolve to a stream are skipped alone. Words drawn in Type 3 fonts
// (browsers print fonts without a bold face that way) keep their spaces.
// Errors:
// - unreadable or unparsable file: "Failed to extract text from PDF: Failed to
//   load PDF: {reader's text}";
// - beyond its bounds: "Failed to extract text from PDF: {reason}", when the
//   page content streams inflate to more than kFileTextBudget in all, the
//   text exceeds it, a page shows more than 4 Mi characters, or the pages
//   draw more than 4 Mi operators and one for every 8 bytes of their inflated
//   content (forms, patterns and annotations included);
// - under 50 bytes of text after trimming (scanned pages, no pages):
//   "PDF appears to be scanned (insufficient text extracted). OCR support needed."
// Any thread may call it; PDF reader diagnostics never reach standard error.
#pragma once

#include <filesystem>
#include <string>

#include "quorvel/result.h"

namespace quorvel::ingest {

Result<std::string> extract_pdf_text(const std::filesystem::path& path);

}  // namespace quorvel::ingest
