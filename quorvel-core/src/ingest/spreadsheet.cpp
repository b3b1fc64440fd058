#include "ingest/spreadsheet.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "ingest/readers.h"
#include "ingest/text.h"
#include "ingest/xlsx.h"
#include "ingest/chunker.h"
#include "quorvel/ingest.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

// Records of CSV text: "\r", "\n" and "\r\n" end a record, terminators at
// the start of a record (empty lines) are skipped, a field that begins with a
// quote is quoted until the next lone quote ("" is one quote inside it). A
// record's position is where the reader stood when it began reading it, in
// the decoded text: bytes from 0, lines from 1. A record ended by "\r\n" has
// consumed both characters, and "\r\n", a lone "\r" and a lone "\n" each
// end one line, so the line of a record is the line it stands on.
class CsvRecords {
public:
    explicit CsvRecords(std::string_view data) : s_(data) {}

    // Reads the next record into `fields`; false at the end of the data.
    bool next(std::vector<std::string>& fields) {
        start_byte_ = pos_;
        start_line_ = line_;
        while (pos_ < s_.size() && (s_[pos_] == '\r' || s_[pos_] == '\n')) consume();
        if (pos_ >= s_.size()) return false;

        fields.clear();
        std::string field;
        enum { kStart, kUnquoted, kQuoted, kAfterQuote } state = kStart;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (state == kStart) {
                if (c == '"') {
                    consume();
                    state = kQuoted;
                    continue;
                }
                state = kUnquoted;
            }
            if (state == kQuoted) {
                consume();
                if (c == '"') {
                    state = kAfterQuote;
                } else {
                    field += c;
                }
                continue;
            }
            if (state == kAfterQuote && c == '"') {
                consume();
                field += '"';
                state = kQuoted;
                continue;
            }
            // Unquoted text, or text after a closing quote.
            consume();
            if (c == ',') {
                fields.push_back(std::move(field));
                field.clear();
                state = kStart;
            } else if (c == '\r' || c == '\n') {
                if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') consume();
                fields.push_back(std::move(field));
                return true;
            } else {
                field += c;
                state = kUnquoted;
            }
        }
        fields.push_back(std::move(field));
        return true;
    }

    std::uint64_t start_byte() const { return start_byte_; }
    std::uint64_t start_line() const { return start_line_; }

private:
    void consume() {
        const char c = s_[pos_++];
        if (c == '\n' || (c == '\r' && (pos_ == s_.size() || s_[pos_] != '\n'))) ++line_;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t start_byte_ = 0;
    std::uint64_t start_line_ = 1;
};

Result<std::string> read_csv_file(const std::filesystem::path& path) {
    Result<std::string> bytes = read_whole_file(path, kFileTextBudget);
    if (!bytes) return fail("Failed to read CSV file {}: {}", path_text(path), bytes.error());
    Result<std::string> text = decode_text(*bytes);
    if (!text) return fail("Failed to read CSV file {}: {}", path_text(path), text.error());
    return csv_text(*text);
}

}  // namespace

Result<std::string> csv_text(std::string_view data) {
    CsvRecords records(data);
    std::vector<std::string> fields;
    std::optional<std::size_t> header_fields;
    std::uint64_t number = 0;
    std::string out;
    while (records.next(fields)) {
        const std::uint64_t this_record = number++;
        if (!header_fields) {
            header_fields = fields.size();
            continue;
        }
        if (fields.size() != *header_fields) {
            return fail("Failed to read CSV record: CSV error: record {} (line: {}, byte: {}): found record with "
                        "{} fields, but the previous record has {} fields",
                        this_record, records.start_line(), records.start_byte(), fields.size(),
                        *header_fields);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += " | ";
            out += fields[i];
        }
        out += '\n';
    }
    return out;
}

Result<std::string> read_excel_workbook(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("Excel file not found: {}", path_text(path));
    const std::string ext = file_extension(path);
    if (ext == "ods") return fail("ODS format not yet supported");
    if (ext != "xlsx" && ext != "xls") return fail("Unknown spreadsheet format: {}", ext);

    Result<Workbook> book = open_workbook(path);
    if (!book) return fail("Failed to open Excel file: {}", book.error());
    std::string out;
    for (const WorkbookSheet& sheet : book->sheets) {
        out += "## Sheet: ";
        out += sheet.name;
        out += '\n';
        // A sheet that cannot be read keeps its heading; the others go on.
        // Text beyond the limit fails the whole file.
        const std::uint64_t used = out.size();
        bool too_large = false;
        Result<std::string> rows = sheet_text(*book, sheet, kFileTextBudget - std::min(used, kFileTextBudget),
                                              too_large);
        if (too_large) return fail("Failed to open Excel file: {}", rows.error());
        if (rows) out += *rows;
        out += '\n';
    }
    return std::string(trimmed(out));
}

Result<std::vector<Chunk>> read_spreadsheet(const std::filesystem::path& path,
                                            std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
    const std::string ext = file_extension(path);
    Result<std::string> text = Error{};
    if (ext == "xlsx" || ext == "xls") {
        text = read_excel_workbook(path);
    } else if (ext == "csv") {
        text = read_csv_file(path);
    } else if (ext == "ods") {
        return fail("ODS format not yet supported");
    } else {
        return fail("Unknown spreadsheet format: {}", ext);
    }
    QUORVEL_RETURN_IF_ERROR(text);

    std::vector<Chunk> chunks =
        make_chunks(chunk_text(trimmed(*text), chunk_size, chunk_overlap), "spreadsheet", path);
    for (Chunk& c : chunks) c.id = c.chunk_index;
    return chunks;
}

}  // namespace quorvel::ingest
