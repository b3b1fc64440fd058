#include "ingest/pdf.h"

#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

// Poppler's own classes (Debian libpoppler-private-dev, the same release as
// the library): its C++ wrapper can neither skip one broken entry of a page's
// content array, nor reach pages past a wrong page count, nor tell which words
// a Type 3 font drew.
#include <Annot.h>
#include <Array.h>
#include <Catalog.h>
#include <ErrorCodes.h>
#include <Gfx.h>
#include <GfxFont.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <Stream.h>
#include <TextOutputDev.h>
#include <XRef.h>
#include <goo/GooString.h>
#include <poppler/cpp/poppler-global.h>

#include "ingest/readers.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

constexpr std::size_t kMinimumTextBytes = 50;

// Bounds of one document's reading besides the text budget itself. Poppler
// holds every character a page shows (about 100 bytes each) until the page
// is done, so a page may show at most this many. The operators drawn (page
// content, forms, patterns, glyph procedures, annotations) are counted too:
// a small form drawn again and again inflates to nothing new, and would
// otherwise keep the reader busy for as long as it likes. A document may draw
// 4 Mi operators, and one more for every 8 bytes its pages' content inflates
// to (real content spends 8 to 20 bytes on one): at most about 36 Mi within
// the budget, some seconds' work.
constexpr std::uint64_t kMaxPageCharacters = std::uint64_t{4} << 20;
constexpr std::uint64_t kFreeOperators = std::uint64_t{4} << 20;
constexpr std::uint64_t kContentBytesPerOperator = 8;
// Poppler asks whether to stop after every eleventh operator.
constexpr std::uint64_t kOperatorsPerCheck = 11;

// Poppler's diagnostics go to the thread that caused them instead of
// standard error; the last one explains a document that failed to load.
thread_local std::string poppler_last_message;

// Worded as poppler's C++ wrapper words them, which is what load errors
// have always quoted.
void keep_poppler_message(ErrorCategory, Goffset position, const char* message) {
    std::string m = position >= 0 ? fmt::format("error ({}): {}", position, message) : std::string(message);
    poppler_last_message = m.substr(0, 500);
}

void start_poppler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed before exit: poppler's global settings live as long
        // as one initialiser does.
        static GlobalParamsIniter initer(keep_poppler_message);
        setErrorCallback(keep_poppler_message);
    });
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

// Poppler's text device in content order, keeping every piece its page dump
// writes (one per word, then a space, a line break or nothing, and the page
// break at the end) and the Type 3 fonts the page used.
class PageTextDevice : public TextOutputDev {
public:
    PageTextDevice() : TextOutputDev(&PageTextDevice::keep_piece, this, false, 0, true, false) {}

    void updateFont(GfxState* state) override {
        TextOutputDev::updateFont(state);
        const std::shared_ptr<GfxFont>& font = state->getFont();
        if (font && font->getType() == fontType3) {
            for (const std::shared_ptr<GfxFont>& known : type3_fonts) {
                if (known == font) return;
            }
            type3_fonts.push_back(font);
        }
    }

    // Characters past the page's bound are not laid out: the page is
    // refused once it is done.
    void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                  CharCode code, int bytes, const Unicode* u, int u_length) override {
        if (++characters > kMaxPageCharacters) return;
        TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, u, u_length);
    }

    std::uint64_t characters = 0;            // shown on this page, laid out or not
    std::string dumped;                      // the pieces, joined
    std::vector<std::size_t> piece_ends;     // where each piece ends in dumped, on Type 3 pages
    std::vector<std::shared_ptr<GfxFont>> type3_fonts;

private:
    // The dump comes when the page is done, so its fonts are all known.
    static void keep_piece(void* stream, const char* text, int length) {
        auto* self = static_cast<PageTextDevice*>(stream);
        self->dumped.append(text, static_cast<std::size_t>(length));
        if (!self->type3_fonts.empty()) self->piece_ends.push_back(self->dumped.size());
    }
};

// Poppler's rules for what follows a word in content order (its page dump):
// a line break unless the next word is on the same line (its baseline off by
// less than half the font size, and it does not start well to the left); on
// the same line, a space when the gap is wider than 0.15 of the font size.
bool same_line(const TextWord* word, const TextWord* next) {
    double x_min, y_min, x_max, y_max, next_x_min, unused;
    word->getBBox(&x_min, &y_min, &x_max, &y_max);
    next->getBBox(&next_x_min, &unused, &unused, &unused);
    const double size = word->getFontSize();
    return std::fabs(next->getBaseline() - word->getBaseline()) < 0.5 * size &&
           next_x_min > x_max - 0.2 * size;
}

bool gap_wider_than(const TextWord* word, const TextWord* next, double share_of_font_size) {
    double x_min, y_min, x_max, y_max, next_x_min, unused;
    word->getBBox(&x_min, &y_min, &x_max, &y_max);
    next->getBBox(&next_x_min, &unused, &unused, &unused);
    return next_x_min > x_max + share_of_font_size * word->getFontSize();
}

// Poppler tells a word's font only by comparing it with a graphics state.
bool starts_in(const TextWord* word, const std::vector<std::shared_ptr<GfxFont>>& fonts, GfxState& probe) {
    for (const std::shared_ptr<GfxFont>& font : fonts) {
        probe.setFont(font, 1);
        if (word->getFontInfo(0)->matches(&probe)) return true;
    }
    return false;
}

// The page's text in content order. For a Type 3 font poppler can only guess
// the size of an em (from one glyph's width); for fonts printed by browsers
// the guess is twice the real size, so the usual 0.15 em is 0.3 em, wider
// than the space of most proportional fonts, and the words run together. A
// word that starts in a Type 3 font is therefore followed by a space whenever
// its gap alone made poppler end the word (0.1 of the guessed size); glyphs
// that touch, as in Japanese, stay joined. Only upright text is spaced so:
// poppler's rules measure gaps across the page. Pages without Type 3 text
// come out exactly as poppler dumps them.
std::string page_text(PageTextDevice& device) {
    if (device.type3_fonts.empty()) return std::move(device.dumped);

    std::unique_ptr<TextWordList> words = device.makeWordList();
    const int count = words->getLength();
    const PDFRectangle box;
    std::unique_ptr<GfxState> probe;
    std::string text;
    text.reserve(device.dumped.size() + static_cast<std::size_t>(count));
    std::size_t piece = 0;
    std::size_t from = 0;
    auto copy_piece = [&] {
        text.append(device.dumped, from, device.piece_ends[piece] - from);
        from = device.piece_ends[piece++];
    };
    for (int i = 0; i < count; ++i) {
        const TextWord* word = words->get(i);
        const TextWord* next = i + 1 < count ? words->get(i + 1) : nullptr;
        if (piece >= device.piece_ends.size()) return std::move(device.dumped);
        copy_piece();  // the word
        const bool on_line = next && same_line(word, next);
        if (!on_line || gap_wider_than(word, next, 0.15)) {
            if (piece >= device.piece_ends.size()) return std::move(device.dumped);
            copy_piece();  // poppler's line break or space
        } else if (word->getRotation() == 0 && next->getRotation() == 0 && gap_wider_than(word, next, 0.1)) {
            if (!probe) probe = std::make_unique<GfxState>(72, 72, &box, 0, false);
            if (starts_in(word, device.type3_fonts, *probe)) text.push_back(' ');
        }
    }
    // Anything left is the page break. Had the pieces not matched the words
    // one for one, poppler's own text is the safe answer.
    if (device.piece_ends.size() - piece > 1) return std::move(device.dumped);
    text.append(device.dumped, from);
    return text;
}

// The page's "Contents" without the entries that do not resolve to a stream,
// or null when there is nothing to leave out (poppler drops the whole page
// when one entry is not a stream).
Object streams_only(Page& page, XRef* xref) {
    Object contents = page.getContents();
    if (!contents.isArray()) return Object(objNull);
    Array* entries = contents.getArray();
    bool all_streams = true;
    for (int i = 0; i < entries->getLength() && all_streams; ++i) {
        all_streams = entries->get(i).isStream();
    }
    if (all_streams) return Object(objNull);
    auto* kept = new Array(xref);
    for (int i = 0; i < entries->getLength(); ++i) {
        if (entries->get(i).isStream()) kept->add(entries->getNF(i).copy());
    }
    return Object(kept);
}

// What one document may still draw. Poppler asks it, every few operators,
// whether to stop drawing; once it says so, it says so for the rest of the
// document.
struct DrawingBudget {
    std::uint64_t checks = 0;
    std::uint64_t content_bytes = 0;         // inflated so far, this page's included
    const PageTextDevice* device = nullptr;  // the page being drawn
    bool stopped = false;

    std::uint64_t operators_allowed() const { return kFreeOperators + content_bytes / kContentBytesPerOperator; }

    static bool stop_drawing(void* data) {
        auto* self = static_cast<DrawingBudget*>(data);
        ++self->checks;
        self->stopped = self->stopped || self->checks * kOperatorsPerCheck > self->operators_allowed() ||
                        (self->device != nullptr && self->device->characters > kMaxPageCharacters);
        return self->stopped;
    }
};

// What poppler's page display does (content, then annotations), with the
// content streams given.
void display_page_with(Page& page, PageTextDevice& device, Object& contents, DrawingBudget& budget) {
    std::unique_ptr<Gfx> gfx(page.createGfx(&device, 72, 72, 0, false, true, -1, -1, -1, -1, false,
                                            &DrawingBudget::stop_drawing, &budget));
    if (contents.arrayGetLength() > 0) {
        gfx->saveState();
        gfx->display(&contents);
        gfx->restoreState();
    }
    Annots* annots = page.getAnnots();
    if (!annots->getAnnots().empty()) {
        for (Annot* annot : annots->getAnnots()) annot->draw(gfx.get(), false);
        device.dump();
    }
    // Ending the drawing ends the page: the device dumps its text then.
}

// Inflates the page's content streams once, counting their bytes, and stops
// as soon as they pass `room`: a few kilobytes can inflate to gigabytes of
// operators, which the drawing would then read for minutes.
std::uint64_t inflated_content_bytes(Page& page, std::uint64_t room) {
    std::uint64_t total = 0;
    auto count = [&](Object& entry) {
        if (!entry.isStream() || total > room) return;
        Stream* stream = entry.getStream();
        stream->reset();
        unsigned char buffer[1 << 16];
        for (int got; total <= room && (got = stream->doGetChars(sizeof buffer, buffer)) > 0;) {
            total += static_cast<std::uint64_t>(got);
        }
        stream->close();
    };
    Object contents = page.getContents();
    if (contents.isArray()) {
        for (int i = 0; i < contents.arrayGetLength(); ++i) {
            Object entry = contents.arrayGet(i);
            count(entry);
        }
    } else {
        count(contents);
    }
    return total;
}

// The page's text, or the reason it is refused.
Result<std::string> extract_page(Page& page, XRef* xref, DrawingBudget& budget) {
    PageTextDevice device;
    budget.device = &device;
    Object kept = streams_only(page, xref);
    if (kept.isArray()) {
        display_page_with(page, device, kept, budget);
    } else {
        page.display(&device, 72, 72, 0, false, true, false, &DrawingBudget::stop_drawing, &budget);
    }
    budget.device = nullptr;
    if (device.characters > kMaxPageCharacters) {
        return fail("page {} shows more than the limit of {} characters", page.getNum(), kMaxPageCharacters);
    }
    if (budget.stopped) return fail("its pages draw more than the limit of {} operators", budget.operators_allowed());
    std::string text = page_text(device);
    // Through UTF-16 and back, as poppler's C++ wrapper hands text over.
    poppler::byte_array utf8 = poppler::ustring::from_utf8(text.c_str()).to_utf8();
    return std::string(utf8.data(), utf8.size());
}

// Poppler refuses a page whose "Contents" or "Annots" is of no type they can
// have, and with it every page after it. Such an entry leads to no stream,
// so it is left out of the page, in memory only; the page keeps the rest.
void mend_page(XRef* xref, Object& page, const Ref& ref) {
    bool mended = false;
    for (const char* key : {"Contents", "Annots"}) {
        const Object& entry = page.dictLookupNF(key);
        if (!entry.isRef() && !entry.isArray() && !entry.isNull()) {
            page.dictRemove(key);
            mended = true;
        }
    }
    if (mended) xref->setModifiedObject(&page, ref);
}

// Walks a page tree as poppler walks it (kids in order, a kid without "Kids"
// is a page, a kid that is one of its own ancestors skipped, a kid that is no
// reference ends the walk), mends its pages and returns how many it reached.
// Bounded by the number of objects, which a sound tree never exceeds.
long mend_tree_pages(XRef* xref, const Ref& root_ref, const Object& root) {
    struct Node {
        Object kids;  // fetched once: an indirect array would be parsed again for every kid
        Ref ref;
        int next_kid = 0;
    };
    std::vector<Node> path;
    path.push_back(Node{root.dictLookup("Kids"), root_ref});
    const long limit = xref->getNumObjects();
    long pages = 0;
    long steps = 0;
    while (!path.empty() && ++steps <= 2 * limit + 16 && pages <= limit) {
        Node& node = path.back();
        if (!node.kids.isArray() || node.next_kid >= node.kids.arrayGetLength()) {
            path.pop_back();
            continue;
        }
        const int index = node.next_kid++;
        const Object& kid_ref = node.kids.arrayGetNF(index);
        if (!kid_ref.isRef()) break;
        bool loop = false;
        for (const Node& ancestor : path) loop = loop || ancestor.ref.num == kid_ref.getRefNum();
        if (loop) continue;
        Object kid = node.kids.arrayGet(index);
        if (kid.isDict("Page") || (kid.isDict() && !kid.getDict()->hasKey("Kids"))) {
            ++pages;
            mend_page(xref, kid, kid_ref.getRef());
        } else if (kid.isDict()) {
            const Ref ref = kid_ref.getRef();
            path.push_back(Node{kid.dictLookup("Kids"), ref});
        }
    }
    return pages;
}

// Poppler takes the page count from the root's "Count" and stops walking the
// tree there, so a count that is too small would lose the last pages, and
// one that is missing or absurd all of them. Before poppler reads the tree,
// its pages are mended and the root gets the count of the pages the tree
// reaches, in memory only.
void mend_page_tree(XRef* xref) {
    Object catalog = xref->getCatalog();
    if (!catalog.isDict()) return;
    const Object& root_ref = catalog.dictLookupNF("Pages");
    if (!root_ref.isRef()) return;
    const Ref ref = root_ref.getRef();
    Object root = xref->fetch(ref);
    if (!root.isDict() || root.dictIs("Page")) return;
    // Poppler counts no pages at all for a count that is not a number, not
    // positive, or larger than the number of objects.
    Object stated = root.dictLookup("Count");
    const double limit = xref->getNumObjects();
    const bool usable = stated.isNum() && stated.getNum() >= 1 && stated.getNum() <= limit;
    const long reached = mend_tree_pages(xref, ref, root);
    if (reached == 0 || reached > limit) return;
    if (usable && stated.getNum() >= static_cast<double>(reached)) return;
    root.dictSet("Count", Object(static_cast<int>(reached)));
    xref->setModifiedObject(&root, ref);
}

}  // namespace

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
    start_poppler();
    Result<std::string> bytes = read_whole_file(path);
    if (!bytes) return load_error(fmt::format("{}: {}", path_text(path), bytes.error()));
    if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
        return load_error("the file is larger than 2 GiB");
    }
    if (bytes->size() < 10) return load_error("not a readable PDF document");

    poppler_last_message.clear();
    auto doc = std::make_unique<PDFDoc>(new MemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull)),
                                        GooString(""), GooString(""));
    if (!doc->isOk()) {
        if (doc->getErrorCode() == errEncrypted) return load_error("the document is encrypted and needs a password");
        std::string cause = "not a readable PDF document";
        if (!poppler_last_message.empty()) cause += " (" + poppler_last_message + ")";
        return load_error(cause);
    }

    // The budget holds the inflated content of all pages together, and the
    // text: each page's is counted as soon as it is read.
    auto refused = [](std::string_view reason) { return fail("Failed to extract text from PDF: {}", reason); };
    std::string text;
    DrawingBudget drawing;
    std::uint64_t& content_bytes = drawing.content_bytes;
    mend_page_tree(doc->getXRef());
    const int pages = doc->getNumPages();
    for (int i = 1; i <= pages; ++i) {
        Page* page = doc->getPage(i);
        if (page) {
            content_bytes += inflated_content_bytes(*page, kFileTextBudget - content_bytes);
            if (content_bytes > kFileTextBudget) return refused(text_budget_exceeded("the inflated content of its pages"));
            Result<std::string> page_text = extract_page(*page, doc->getXRef(), drawing);
            if (!page_text) return refused(page_text.error());
            text.append(without_trailing_breaks(*page_text));
        }
        text.push_back('\n');
        if (text.size() > kFileTextBudget) return refused(text_budget_exceeded("its text"));
    }

    std::string_view body = trimmed(text);
    if (body.size() < kMinimumTextBytes) {
        return fail("PDF appears to be scanned (insufficient text extracted). OCR support needed.");
    }
    if (!is_valid_utf8(body)) return utf8_lossy(body);
    return std::string(body);
}

}  // namespace quorvel::ingest
