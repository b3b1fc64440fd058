#include "ingest/text.h"

#include <iconv.h>

#include <cerrno>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <cmark.h>

#include "ingest/gumbo_tree.h"
#include "base/file_io.h"
#include "ingest/html_guard.h"
#include "ingest/readers.h"
#include "ingest/chunker.h"
#include "quorvel/ingest.h"
#include "quorvel/clock.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// ---- UTF-16 ---------------------------------------------------------------

// The WHATWG UTF-16 decoder: an unpaired surrogate and an odd last byte each
// become U+FFFD; a lead surrogate not followed by a trail one is replaced and
// the unit after it is read again.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char32_t {
        return big_endian ? (p[2 * i] << 8) | p[2 * i + 1] : (p[2 * i + 1] << 8) | p[2 * i];
    };
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units) {
                char32_t t = unit(i + 1);
                if (t >= 0xDC00 && t <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00));
                    ++i;
                    continue;
                }
            } else if (bytes.size() % 2 != 0) {
                // A lead surrogate that the input ends inside: the odd last
                // byte belongs to the same error.
                append_utf8(out, kReplacement);
                return out;
            }
            append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    if (bytes.size() % 2 != 0) append_utf8(out, kReplacement);
    return out;
}

namespace {

// ---- Shift_JIS ------------------------------------------------------------

constexpr int kTrailCount = 188;  // 0x40..0x7E and 0x80..0xFC
constexpr int kPointerCount = 60 * kTrailCount;

using ShiftJisTable = std::array<char32_t, kPointerCount>;

// Pointer -> code point of the WHATWG jis0208 index as the Shift_JIS decoder
// uses it (0 where there is none). Built from glibc's CP932 converter, which
// agrees with that index on every pair it maps; the user-defined range is
// mapped to the private use area by the decoder itself. Without the
// converter every Japanese character would decode as U+FFFD, so its absence
// is an error rather than a table of nothing.
Result<std::shared_ptr<const ShiftJisTable>> build_shift_jis_table(const char* converter) {
    iconv_t cd = iconv_open("UTF-32LE", converter);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return fail("cannot decode Shift_JIS: the system's {} converter cannot be opened: {}", converter,
                    os_error_text(errno));
    }
    auto t = std::make_shared<ShiftJisTable>();
    t->fill(0);
    for (int pointer = 0; pointer < kPointerCount; ++pointer) {
        int lead_index = pointer / kTrailCount, trail_index = pointer % kTrailCount;
        unsigned char in[2];
        in[0] = static_cast<unsigned char>(lead_index < 0x1F ? 0x81 + lead_index
                                                              : 0xC1 + lead_index);
        in[1] = static_cast<unsigned char>(trail_index < 0x3F ? 0x40 + trail_index
                                                               : 0x41 + trail_index);
        unsigned char outbuf[16];
        char* inp = reinterpret_cast<char*>(in);
        char* outp = reinterpret_cast<char*>(outbuf);
        std::size_t inleft = 2, outleft = sizeof outbuf;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
        if (r != static_cast<std::size_t>(-1) && inleft == 0 && sizeof outbuf - outleft == 4) {
            char32_t c = outbuf[0] | (outbuf[1] << 8) | (outbuf[2] << 16) |
                         (static_cast<char32_t>(outbuf[3]) << 24);
            (*t)[pointer] = c;
        }
    }
    iconv_close(cd);
    return std::shared_ptr<const ShiftJisTable>(std::move(t));
}

const Result<std::shared_ptr<const ShiftJisTable>>& system_shift_jis_table() {
    static const Result<std::shared_ptr<const ShiftJisTable>> table = build_shift_jis_table("CP932");
    return table;
}

// Writes the UTF-8 form of a BMP code point at p; returns the end.
inline char* put_bmp(char* p, char32_t c) {
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

// The WHATWG Shift_JIS decoder. Every code point it yields lies in the Basic
// Multilingual Plane, and no input byte yields more than three output bytes.
std::string decode_shift_jis(std::string_view bytes, const ShiftJisTable& table) {
    std::string out(bytes.size() * 3, '\0');
    char* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            *o++ = static_cast<char>(b);
            ++i;
        } else if (b == 0x80) {
            o = put_bmp(o, 0x80);
            ++i;
        } else if (b >= 0xA1 && b <= 0xDF) {
            o = put_bmp(o, 0xFF61 - 0xA1 + b);
            ++i;
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            if (i + 1 >= n) {  // a lead byte at the end
                o = put_bmp(o, kReplacement);
                ++i;
                continue;
            }
            unsigned char t = p[i + 1];
            int offset = t < 0x7F ? 0x40 : 0x41;
            int lead_offset = b < 0xA0 ? 0x81 : 0xC1;
            int pointer = -1;
            if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC)) {
                pointer = (b - lead_offset) * kTrailCount + t - offset;
            }
            char32_t c = 0;
            if (pointer >= 8836 && pointer <= 10715) {
                c = 0xE000 - 8836 + pointer;  // user-defined area
            } else if (pointer >= 0) {
                c = table[pointer];
            }
            if (c != 0) {
                o = put_bmp(o, c);
                i += 2;
            } else {
                o = put_bmp(o, kReplacement);
                // An ASCII trail byte is read again on its own; any other is consumed.
                i += t < 0x80 ? 1 : 2;
            }
        } else {
            o = put_bmp(o, kReplacement);
            ++i;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
}

// ---- HTML -----------------------------------------------------------------

bool is_skipped_element(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
    GumboTag tag = node->v.element.tag;
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT;
}

const GumboVector* children_of(const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        return &node->v.element.children;
    }
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    return nullptr;
}

Result<std::string> decode_text_using(std::string_view bytes,
                                      const Result<std::shared_ptr<const ShiftJisTable>>& shift_jis) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    std::string_view body = starts_with(bytes, kUtf8Bom) ? bytes.substr(3) : bytes;
    if (is_valid_utf8(body)) return std::string(body);
    if (starts_with(bytes, kUtf8Bom)) return utf8_lossy(body);
    if (starts_with(bytes, "\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    if (starts_with(bytes, "\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (!shift_jis) return Error{shift_jis.error()};
    return decode_shift_jis(bytes, **shift_jis);
}

}  // namespace

Result<std::string> decode_text(std::string_view bytes) { return decode_text_using(bytes, system_shift_jis_table()); }

Result<std::string> decode_text_with_converter(std::string_view bytes, const char* converter) {
    return decode_text_using(bytes, build_shift_jis_table(converter));
}

std::string html_to_text(std::string_view html) {
    // Nesting beyond what parses in linear time, and noscript content, are
    // dealt with before the parser sees the document.
    const std::optional<std::string> guarded = guard_html(html);
    if (guarded) html = *guarded;
    GumboTree tree(html);
    std::string result;

    // Document order without recursion: deep nesting must not exhaust the
    // stack. A skipped element's whole subtree is never entered.
    std::vector<const GumboNode*> stack;
    if (tree.root() != nullptr) stack.push_back(tree.root());
    bool first = true;
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (is_skipped_element(node)) continue;
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA ||
            node->type == GUMBO_NODE_WHITESPACE) {
            std::string_view piece = trimmed(node->v.text.text);
            if (!piece.empty()) {
                if (!first) result.push_back('\n');
                result.append(piece);
                first = false;
            }
            continue;
        }
        const GumboVector* children = children_of(node);
        if (children == nullptr) continue;
        for (unsigned int i = children->length; i > 0; --i) {
            stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
        }
    }
    // gumbo's decoding of a numeric character reference overflows on very
    // long digit runs and can leave bytes that are no UTF-8 in a text node.
    if (!is_valid_utf8(result)) result = utf8_lossy(result);
    return result;
}

namespace {

// Ends the current line of extracted text unless it is already ended (or
// nothing has been written yet), so that neighbouring blocks keep their
// words apart without doubling the breaks of a loose list.
void end_line(std::string& out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::string markdown_to_text(std::string_view markdown) {
    cmark_node* document =
        cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_VALIDATE_UTF8);
    std::string out;
    if (document == nullptr) return out;
    cmark_iter* iter = cmark_iter_new(document);
    cmark_event_type event;
    while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(iter);
        const bool enter = event == CMARK_EVENT_ENTER;
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                if (const char* literal = cmark_node_get_literal(node)) out.append(literal);
                break;
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
                out.push_back('\n');
                break;
            case CMARK_NODE_CODE_BLOCK:
                // A leaf: its one event stands for start, text and end.
                out.push_back('\n');
                if (const char* literal = cmark_node_get_literal(node)) out.append(literal);
                out.push_back('\n');
                break;
            case CMARK_NODE_HEADING:
                // A heading is a line of its own, as a paragraph is.
                end_line(out);
                break;
            case CMARK_NODE_ITEM:
                if (!enter) end_line(out);
                break;
            case CMARK_NODE_PARAGRAPH: {
                // The text of a tight list item is no paragraph of its own:
                // its line ends with the item, or where the next block in
                // the item (a nested list, a quote) starts.
                if (enter) {
                    end_line(out);
                    break;
                }
                cmark_node* item = cmark_node_parent(node);
                cmark_node* list = item != nullptr ? cmark_node_parent(item) : nullptr;
                bool tight = item != nullptr && cmark_node_get_type(item) == CMARK_NODE_ITEM &&
                             list != nullptr && cmark_node_get_list_tight(list);
                if (!tight) out.push_back('\n');
                break;
            }
            default:
                break;
        }
    }
    cmark_iter_free(iter);
    cmark_node_free(document);
    // cmark writes the references &#65535; and &#65534; as the single bytes
    // FF and FE, which are no UTF-8; they become U+FFFD, as the chunker made
    // them before.
    if (!is_valid_utf8(out)) out = utf8_lossy(out);
    return out;
}

Result<std::vector<Chunk>> read_text_document(const std::filesystem::path& path,
                                              std::uint64_t chunk_size,
                                              std::uint64_t chunk_overlap) {
    const std::string ext = file_extension(path);
    std::uint64_t limit = kFileTextBudget;
    if (ext == "htm" || ext == "html") limit = kMaxHtmlBytes;
    if (ext == "md") limit = kMaxMarkdownBytes;
    Result<std::string> bytes = read_whole_file(path, limit);
    if (!bytes) return fail("Failed to read {}: {}", path_text(path), bytes.error());

    Result<std::string> decoded = decode_text(*bytes);
    if (!decoded) return fail("Failed to read {}: {}", path_text(path), decoded.error());
    std::string text = std::move(decoded.value());
    bytes.value().clear();
    bytes.value().shrink_to_fit();
    if (ext == "htm" || ext == "html") {
        text = html_to_text(text);
    } else if (ext == "md") {
        text = markdown_to_text(text);
    }
    std::string_view body = trimmed(text);
    if (body.empty()) return std::vector<Chunk>{};

    const std::string source_type = source_type_for_extension(ext);
    const std::string ingested_at = now_unix_seconds();
    return make_chunks(chunk_text(body, chunk_size, chunk_overlap), source_type, path, ingested_at);
}

}  // namespace quorvel::ingest
