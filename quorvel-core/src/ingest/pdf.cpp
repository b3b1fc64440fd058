#include "ingest/pdf.h"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "ingest/readers.h"
#include "quorvel/text_util.h"

namespace quorvel::ingestor {

namespace {

constexpr std::size_t kMinimumTextBytes = 50;

// Poppler's diagnostics go to the thread that caused them instead of
// standard error; the last one explains a document that failed to load.
thread_local std::string poppler_last_message;

void keep_poppler_message(const std::string& message, void*) {
    std::string_view m = message;
    if (m.substr(0, 7) == "error: ") m.remove_prefix(7);
    poppler_last_message = std::string(m.substr(0, 500));
}

void silence_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_message, nullptr); });
}

Error load_error(std::string_view cause) {
    return fail("Failed to extract text from PDF: Failed to load PDF: {}", cause);
}

// Page text as the reader gives it ends with its own line and page
// terminators; the page's "\n" is added by the caller.
std::string_view without_trailing_breaks(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\f')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
    silence_poppler();
    Result<std::string> bytes = read_whole_file(path);
    if (!bytes) return load_error(fmt::format("{}: {}", path_text(path), bytes.error()));
    if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
        return load_error("the file is larger than 2 GiB");
    }

    poppler_last_message.clear();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        bytes->data(), static_cast<int>(bytes->size())));
    if (!doc) {
        std::string cause = "not a readable PDF document";
        if (!poppler_last_message.empty()) cause += " (" + poppler_last_message + ")";
        return load_error(cause);
    }
    if (doc->is_locked()) return load_error("the document is encrypted and needs a password");

    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (page) {
            poppler::byte_array utf8 =
                page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
            std::string_view page_text(utf8.data(), utf8.size());
            text.append(without_trailing_breaks(page_text));
        }
        text.push_back('\n');
    }

    std::string_view body = trimmed(text);
    if (body.size() < kMinimumTextBytes) {
        return fail("PDF appears to be scanned (insufficient text extracted). OCR support needed.");
    }
    if (!is_valid_utf8(body)) return utf8_lossy(body);
    return std::string(body);
}

}  // namespace quorvel::ingestor
