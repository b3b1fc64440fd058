// Text of a PDF document, page by page in document order.
//
// Each page's text (what its text-showing operators show, in content order)
// is followed by one "\n"; the whole is trimmed. Errors:
// - unreadable or unparsable file: "Failed to extract text from PDF: Failed to
//   load PDF: {reader's text}";
// - under 50 bytes of text after trimming (scanned pages, no pages):
//   "PDF appears to be scanned (insufficient text extracted). OCR support needed."
// Any thread may call it; PDF reader diagnostics never reach standard error.
#pragma once

#include <filesystem>
#include <string>

#include "quorvel/result.h"

namespace quorvel::ingestor {

Result<std::string> extract_pdf_text(const std::filesystem::path& path);

}  // namespace quorvel::ingestor
