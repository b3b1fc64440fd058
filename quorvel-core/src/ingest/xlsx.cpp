#include "ingest/xlsx.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include <unistd.h>

#include <pugixml.hpp>

#include "base/file_io.h"
#include "ingest/readers.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

// Used ranges beyond this many positions are refused: two values far apart
// (A1 and the sheet's last cell) would otherwise be written out as billions of
// empty cells.
constexpr std::uint64_t kMaxUsedRangeCells = 10'000'000;

constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

Result<ZipHandle> open_archive(const std::filesystem::path& path) {
    // Through our own descriptor, so that a named pipe is refused instead of
    // waited on.
    Result<int> fd = open_for_reading(path);
    QUORVEL_RETURN_IF_ERROR(fd);
    int code = 0;
    zip_t* z = zip_fdopen(*fd, 0, &code);
    if (z == nullptr) {
        ::close(*fd);
        return Error{zip_code_text(code)};
    }
    return ZipHandle(z);  // the archive owns the descriptor now
}

bool has_entry(zip_t* z, const std::string& name) { return zip_name_locate(z, name.c_str(), 0) >= 0; }

std::string part_too_large(const std::string& name) {
    return fmt::format("{} inflates to more than the limit of {} MiB", name, kFileTextBudget >> 20);
}

// A part inflated whole, up to kFileTextBudget: a few kilobytes of
// archive can inflate to gigabytes.
Result<std::string> read_entry(zip_t* z, const std::string& name) {
    zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
    if (index < 0) return fail("{} is missing from the archive", name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
        return fail("{}: {}", name, zip_strerror(z));
    }
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kFileTextBudget) return Error{part_too_large(name)};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) return fail("{}: {}", name, zip_strerror(z));
    std::string data;
    if ((st.valid & ZIP_STAT_SIZE) != 0) data.reserve(static_cast<std::size_t>(st.size));
    char buffer[1 << 16];
    for (;;) {
        zip_int64_t got = zip_fread(f, buffer, sizeof buffer);
        if (got < 0) {
            std::string cause = zip_error_strerror(zip_file_get_error(f));
            zip_fclose(f);
            return fail("{}: {}", name, cause);
        }
        if (got == 0) break;
        // The size the archive states may lie.
        if (data.size() + static_cast<std::uint64_t>(got) > kFileTextBudget) {
            zip_fclose(f);
            return Error{part_too_large(name)};
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(f);
    return data;
}

Result<std::unique_ptr<pugi::xml_document>> parse_part(zip_t* z, const std::string& name) {
    Result<std::string> data = read_entry(z, name);
    QUORVEL_RETURN_IF_ERROR(data);
    auto doc = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result parsed = doc->load_buffer(data->data(), data->size(), kXmlOptions);
    if (!parsed) return fail("{}: {} at offset {}", name, parsed.description(), parsed.offset);
    return doc;
}

// Element names without their namespace prefix ("x:sheet" is "sheet").
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    }
    return {};
}

pugi::xml_node root_element(const pugi::xml_document& doc) { return doc.document_element(); }

// The relationship id of a <sheet> element: its attribute "r:id" under
// whatever prefix the relationships namespace has.
std::string relationship_id(const pugi::xml_node& sheet) {
    for (pugi::xml_attribute a = sheet.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (name.size() > 3 && name.substr(name.size() - 3) == ":id") return a.value();
    }
    return "";
}

// Joins a relationship target to the folder of the part that names it;
// targets that begin with "/" are taken from the archive's root.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
    std::string joined = target.starts_with("/") ? std::string(target.substr(1))
                                                 : std::string(base_dir) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string part = joined.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::string folder_of(std::string_view part) {
    std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_part_of(std::string_view part) {
    return folder_of(part) + "_rels/" +
           std::string(part.substr(part.rfind('/') == std::string_view::npos ? 0 : part.rfind('/') + 1)) +
           ".rels";
}

struct Relationship {
    std::string type;
    std::string target;  // resolved archive entry name
};

Result<std::map<std::string, Relationship>> read_relationships(zip_t* z, const std::string& part) {
    std::map<std::string, Relationship> rels;
    const std::string name = rels_part_of(part);
    if (!has_entry(z, name)) return rels;
    Result<std::unique_ptr<pugi::xml_document>> doc = parse_part(z, name);
    QUORVEL_RETURN_IF_ERROR(doc);
    const std::string base = folder_of(part);
    for (pugi::xml_node r = root_element(**doc).first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
        if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
        rels[r.attribute("Id").value()] =
            Relationship{r.attribute("Type").value(), resolve_target(base, r.attribute("Target").value())};
    }
    return rels;
}

bool type_is(const std::string& type, std::string_view kind) {
    return type.size() > kind.size() && type.ends_with(kind) && type[type.size() - kind.size() - 1] == '/';
}

// One "_xHHHH_" at `i`: a UTF-16 code unit in four hexadecimal digits.
bool escape_at(std::string_view s, std::size_t i, char32_t& unit) {
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) return false;
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return true;
}

// Cell text as the workbook stores it: characters that XML cannot carry
// (carriage returns, other control characters) and an underscore that would
// start such a sequence are written as "_xHHHH_". A surrogate pair may be
// written as two of them; a lone surrogate becomes U+FFFD.
std::string stored_text(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t unit = 0;
        if (!escape_at(s, i, unit)) {
            out += s[i++];
            continue;
        }
        i += 7;
        char32_t low = 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && escape_at(s, i, low) && low >= 0xDC00 && low <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 7;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(out, unit);
    }
    return out;
}

// The text of a string item (<si> or <is>): its <t>, or the <t> of each run;
// phonetic guides (<rPh>) are not part of the text.
std::string string_item_text(const pugi::xml_node& item) {
    std::string text;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (local_name(c) == "t") {
            text += stored_text(c.child_value());
        } else if (local_name(c) == "r") {
            pugi::xml_node t = child(c, "t");
            if (t) text += stored_text(t.child_value());
        }
    }
    return text;
}

// Reads a number as a cell value may hold it: optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan in any case.
bool parse_number(std::string_view s, double& value) {
    if (s.empty()) return false;
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return false;
    std::string lower;
    for (char c : body) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "inf" || lower == "infinity") {
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (lower == "nan") {
        value = std::nan("");
        return true;
    }
    for (char c : body) {
        bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || end != body.data() + body.size()) return false;
    value = negative ? -v : v;
    return true;
}

bool is_error_code(std::string_view code) {
    for (std::string_view known : {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"}) {
        if (code == known) return true;
    }
    return false;
}

// "C3" as zero-based column and one-based row; false when it is no reference.
bool parse_reference(std::string_view ref, std::uint64_t& col, std::uint64_t& row) {
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        char up = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
        c = c * 26 + static_cast<std::uint64_t>(up - 'A' + 1);
        if (c > (std::uint64_t{1} << 32)) return false;
        ++i;
    }
    if (i == 0 || i == ref.size()) return false;
    std::uint64_t r = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (r > (std::uint64_t{1} << 32)) return false;
    }
    if (r == 0) return false;
    col = c - 1;
    row = r;
    return true;
}

// A shared string is referred to, not copied: one long string may be shown
// by thousands of cells.
struct Cell {
    std::uint64_t row;
    std::uint64_t col;
    std::string own;
    const std::string* shared = nullptr;
    const std::string& text() const { return shared != nullptr ? *shared : own; }
};

// The value of one <c> element: true with `text` or `shared_text` set, false
// for a cell without a value (only formatting, a formula without a stored
// result); fails for a value that cannot be read.
Result<bool> cell_value(const pugi::xml_node& c, const std::vector<std::string>& shared, std::string& text,
                        const std::string*& shared_text) {
    const std::string_view type = c.attribute("t").value();
    pugi::xml_node v = child(c, "v");
    if (type == "inlineStr") {
        pugi::xml_node is = child(c, "is");
        if (!is) return false;
        text = string_item_text(is);
        return true;
    }
    if (!v) return false;
    const std::string_view raw = v.child_value();
    if (type.empty() || type == "n") {
        double number = 0;
        if (parse_number(raw, number)) {
            text = plain_decimal(number);
        } else if (type.empty()) {
            text = stored_text(raw);
        } else {
            return fail("cell {} holds no number: {}", c.attribute("r").value(), raw);
        }
        return true;
    }
    if (type == "s") {
        std::uint64_t index = 0;
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
        if (ec != std::errc() || end != raw.data() + raw.size() || index >= shared.size()) {
            return fail("cell {} names no shared string: {}", c.attribute("r").value(), raw);
        }
        shared_text = &shared[static_cast<std::size_t>(index)];
        return true;
    }
    if (type == "str") {
        text = stored_text(raw);
        return true;
    }
    if (type == "d") {
        text = raw;
        return true;
    }
    if (type == "b") {
        text = raw == "0" ? "false" : "true";
        return true;
    }
    if (type == "e") {
        if (!is_error_code(raw)) return fail("cell {} holds an unknown error value: {}", c.attribute("r").value(), raw);
        text = raw;
        return true;
    }
    return fail("cell {} has an unknown type: {}", c.attribute("r").value(), type);
}

}  // namespace

Result<Workbook> open_workbook(const std::filesystem::path& path) {
    Result<ZipHandle> zip = open_archive(path);
    QUORVEL_RETURN_IF_ERROR(zip);
    zip_t* z = zip->get();

    // The workbook part is the package's office document.
    Result<std::map<std::string, Relationship>> package = read_relationships(z, "");
    QUORVEL_RETURN_IF_ERROR(package);
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : *package) {
        if (type_is(rel.type, "officeDocument")) workbook_part = rel.target;
    }
    Result<std::unique_ptr<pugi::xml_document>> workbook = parse_part(z, workbook_part);
    QUORVEL_RETURN_IF_ERROR(workbook);
    // Another kind of package (a document renamed .xlsx) is no workbook,
    // rather than a workbook without sheets.
    if (local_name(root_element(**workbook)) != "workbook") return fail("{} is no workbook", workbook_part);
    Result<std::map<std::string, Relationship>> rels = read_relationships(z, workbook_part);
    QUORVEL_RETURN_IF_ERROR(rels);

    Workbook book;
    book.path = path;
    std::string shared_part;
    for (const auto& [id, rel] : *rels) {
        if (type_is(rel.type, "sharedStrings")) shared_part = rel.target;
    }
    if (shared_part.empty() && has_entry(z, "xl/sharedStrings.xml")) shared_part = "xl/sharedStrings.xml";
    if (!shared_part.empty()) {
        Result<std::unique_ptr<pugi::xml_document>> sst = parse_part(z, shared_part);
        QUORVEL_RETURN_IF_ERROR(sst);
        for (pugi::xml_node si = root_element(**sst).first_child(); si; si = si.next_sibling()) {
            if (si.type() == pugi::node_element && local_name(si) == "si") {
                book.shared_strings.push_back(string_item_text(si));
            }
        }
    }

    pugi::xml_node sheets = child(root_element(**workbook), "sheets");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
        WorkbookSheet sheet;
        sheet.name = s.attribute("name").value();
        auto rel = rels->find(relationship_id(s));
        if (rel != rels->end()) sheet.part = rel->second.target;
        book.sheets.push_back(std::move(sheet));
    }
    return book;
}

Result<std::string> sheet_text(const Workbook& book, const WorkbookSheet& sheet, std::uint64_t max_bytes,
                               bool& too_large) {
    too_large = false;
    if (sheet.part.empty()) return fail("sheet {} has no sheet part", sheet.name);
    Result<ZipHandle> zip = open_archive(book.path);
    QUORVEL_RETURN_IF_ERROR(zip);
    Result<std::string> xml = read_entry(zip->get(), sheet.part);
    if (!xml) {
        too_large = xml.error() == part_too_large(sheet.part);
        return std::move(xml).take_error();
    }
    auto doc = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result parsed = doc->load_buffer(xml->data(), xml->size(), kXmlOptions);
    if (!parsed) return fail("{}: {} at offset {}", sheet.part, parsed.description(), parsed.offset);
    xml.value().clear();
    xml.value().shrink_to_fit();
    auto over_limit = [&] {
        too_large = true;
        return fail("{} at sheet {}", text_budget_exceeded("the workbook's text"),
                    sheet.name);
    };

    // Collect the cells that hold a value.
    // The text of the cells counts against the limit as it is collected: one
    // shared string shown by many cells would otherwise be copied into
    // gigabytes before a single row is written.
    std::vector<Cell> cells;
    std::uint64_t cell_bytes = 0;
    pugi::xml_node data = child(root_element(*doc), "sheetData");
    std::uint64_t row = 0;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r) != "row") continue;
        const char* number = r.attribute("r").value();
        std::uint64_t numbered = 0;
        auto [end, ec] = std::from_chars(number, number + std::strlen(number), numbered);
        if (ec == std::errc() && *end == '\0' && numbered > 0) {
            row = numbered;
        } else {
            row += 1;
        }
        std::uint64_t next_col = 0;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c) != "c") continue;
            std::uint64_t col = next_col;
            std::uint64_t cell_row = row;
            std::string_view ref = c.attribute("r").value();
            if (!ref.empty() && !parse_reference(ref, col, cell_row)) {
                return fail("bad cell reference {}", ref);
            }
            next_col = col + 1;
            std::string text;
            const std::string* shared_text = nullptr;
            Result<bool> has_value = cell_value(c, book.shared_strings, text, shared_text);
            QUORVEL_RETURN_IF_ERROR(has_value);
            if (!*has_value) continue;
            cell_bytes += shared_text != nullptr ? shared_text->size() : text.size();
            if (cell_bytes > max_bytes) return over_limit();
            cells.push_back(Cell{cell_row, col, std::move(text), shared_text});
        }
    }
    if (cells.empty()) return std::string();

    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    std::uint64_t min_col = cells.front().col, max_col = cells.front().col;
    for (const Cell& c : cells) {
        min_col = std::min(min_col, c.col);
        max_col = std::max(max_col, c.col);
    }
    const std::uint64_t first_row = cells.front().row, last_row = cells.back().row;
    const std::uint64_t width = max_col - min_col + 1, height = last_row - first_row + 1;
    if (height > kMaxUsedRangeCells / width) {
        return fail("the used range of sheet {} is too large ({} rows, {} columns)", sheet.name, height, width);
    }
    // Separators and line breaks of the dense grid come on top of the cells.
    if (cell_bytes + height * ((width - 1) * 3 + 1) > max_bytes) return over_limit();

    // Lay the sparse cells out over the used range; a position given twice
    // keeps its last value.
    std::string out;
    std::size_t next = 0;
    for (std::uint64_t r = first_row; r <= last_row; ++r) {
        for (std::uint64_t c = min_col; c <= max_col; ++c) {
            if (c > min_col) out += " | ";
            const std::string* value = nullptr;
            while (next < cells.size() && cells[next].row == r && cells[next].col == c) {
                value = &cells[next].text();
                ++next;
            }
            if (value != nullptr) out += *value;
        }
        out += '\n';
    }
    return out;
}

}  // namespace quorvel::ingest
