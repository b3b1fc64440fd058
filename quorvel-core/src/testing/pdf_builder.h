// Writes small PDF files byte by byte for tests and benchmarks.
//
// Every page may use the fonts /F1 (Helvetica, WinAnsi), /F2 (a Japanese
// CID font without embedded glyphs, encoding UniJIS-UCS2-H, so that its codes
// are UTF-16BE) and /F3 (a Type 3 font shaped like those browsers write) and
// the image /Im1 (one grey pixel). Page objects are numbered in reverse page
// order so that a reader walking objects by number would get the page order
// wrong. Content streams may be Flate-compressed (pdf_flate), even into far
// more than could be held (pdf_flate_repeated). Header-only so that
// benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace quorvel::testing {

struct PdfPage {
    std::vector<std::string> contents;  // content streams, in order
    bool contents_as_array = false;     // /Contents [a b] even for one stream
    std::string stream_entries;         // extra stream dictionary entries, e.g. " /Filter /FlateDecode"
    bool contents_not_a_stream = false; // /Contents points at a plain dictionary
    std::string contents_junk;          // written into the /Contents array after its first stream
    std::string page_entries;           // extra page dictionary entries, e.g. " /Contents 42"
};

// How the page tree's root states its page count and whether it lists
// itself among its kids.
struct PdfTree {
    int nest_depth = 0;      // see build_pdf
    std::string root_count;  // the root's /Count value as written; empty: the true count
    bool root_in_own_kids = false;
};

// A text-showing content stream: one line per entry, in Helvetica.
inline std::string pdf_text_lines(const std::vector<std::string>& lines, int size = 12) {
    std::string s = "BT\n/F1 " + std::to_string(size) + " Tf\n72 760 Td\n";
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) s += "0 -" + std::to_string(size + 2) + " Td\n";
        first = false;
        s += "(";
        for (char c : line) {
            if (c == '(' || c == ')' || c == '\\') s += '\\';
            s += c;
        }
        s += ") Tj\n";
    }
    s += "ET\n";
    return s;
}

// Japanese text through /F2: the text's UTF-16BE code units, in hex.
inline std::string pdf_japanese_text(std::u16string_view text) {
    std::string s = "BT\n/F2 12 Tf\n72 700 Td\n<";
    char buf[8];
    for (char16_t u : text) {
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(u));
        s += buf;
    }
    s += "> Tj\nET\n";
    return s;
}

// One line of words in /F3 at (72, y), drawn with one TJ whose numbers leave
// `gap` thousandths of an em between the words. /F3's glyphs are half an em
// wide, its code 0 a whole em (as in fonts browsers write), and its codes
// 0x21 to 0x7E map to the same ASCII characters.
inline std::string pdf_type3_line(const std::vector<std::string>& words, int y, int gap, int size = 10) {
    std::string s = "BT\n/F3 " + std::to_string(size) + " Tf\n72 " + std::to_string(y) + " Td\n[";
    bool first = true;
    for (const std::string& word : words) {
        if (!first) s += std::to_string(-gap) + " ";
        first = false;
        s += "(";
        for (char c : word) {
            if (c == '(' || c == ')' || c == '\\') s += '\\';
            s += c;
        }
        s += ") ";
    }
    s += "] TJ\nET\n";
    return s;
}

// Flate (zlib) data that inflates to `piece` repeated `times` times, built without
// ever holding the inflated whole: the piece is deflated once as a run of
// blocks that need nothing before them, and that run is repeated.
inline std::string pdf_flate_repeated(const std::string& piece, std::uint64_t times) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string raw(deflateBound(&z, piece.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    deflate(&z, Z_FULL_FLUSH);
    raw.resize(raw.size() - z.avail_out);
    deflateEnd(&z);

    std::string out = "\x78\xda";
    uLong adler = adler32(0, nullptr, 0);
    const uLong piece_adler = adler32(1, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    for (std::uint64_t i = 0; i < times; ++i) {
        out += raw;
        adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(piece.size()));
    }
    out += std::string("\x03\x00", 2);  // an empty final block
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return out;
}

inline std::string pdf_flate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

inline std::string pdf_image_only() { return "q\n100 0 0 100 72 600 cm\n/Im1 Do\nQ\n"; }

// nest_depth 0: all pages are kids of the root. Otherwise the page tree is a
// chain: every level holds one page and then the next level's node, up to
// nest_depth intermediate nodes deep.
inline std::string build_pdf(const std::vector<PdfPage>& pages, const PdfTree& tree) {
    const int nest_depth = tree.nest_depth;
    std::vector<std::string> objects;  // objects[i] is object i + 1
    auto reserve_object = [&]() {
        objects.emplace_back();
        return static_cast<int>(objects.size());
    };
    auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    auto stream = [](const std::string& data, const std::string& entries = "") {
        return "<< /Length " + std::to_string(data.size()) + entries + " >>\nstream\n" + data +
               "\nendstream";
    };

    const int catalog = reserve_object();
    const int root_pages = reserve_object();
    const int font1 = reserve_object();
    const int font2 = reserve_object();
    const int cid_font = reserve_object();
    const int descriptor = reserve_object();
    const int image = reserve_object();
    const int type3 = reserve_object();
    const int type3_glyph = reserve_object();
    const int type3_unicode = reserve_object();
    objects[font1 - 1] =
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    objects[font2 - 1] = "<< /Type /Font /Subtype /Type0 /BaseFont /KozMinPr6N-Regular "
                         "/Encoding /UniJIS-UCS2-H /DescendantFonts [" + ref(cid_font) + "] >>";
    objects[cid_font - 1] =
        "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /KozMinPr6N-Regular "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >> "
        "/FontDescriptor " + ref(descriptor) + " /DW 1000 >>";
    objects[descriptor - 1] =
        "<< /Type /FontDescriptor /FontName /KozMinPr6N-Regular /Flags 6 "
        "/FontBBox [-437 -340 1147 1317] /ItalicAngle 0 /Ascent 1317 /Descent -349 "
        "/CapHeight 742 /StemV 80 >>";
    objects[image - 1] = "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 "
                         "/ColorSpace /DeviceGray /BitsPerComponent 8 /Length 1 >>\n"
                         "stream\n\x80\nendstream";
    // Glyph names of more than one letter keep poppler from measuring an
    // "m": it guesses the em from code 0, twice the real one.
    std::string widths = "1000";
    std::string names;
    for (int code = 1; code <= 126; ++code) {
        widths += code >= 0x21 ? " 500" : " 0";
        if (code >= 0x21) names += " /gl";
    }
    objects[type3 - 1] = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 500 700] "
                         "/FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /g0 " + ref(type3_glyph) +
                         " /gl " + ref(type3_glyph) + " >> /Encoding << /Type /Encoding /Differences [0 /g0 33" +
                         names + "] >> /FirstChar 0 /LastChar 126 /Widths [" + widths + "] /ToUnicode " +
                         ref(type3_unicode) + " /Resources << >> >>";
    objects[type3_glyph - 1] = stream("500 0 d0");
    objects[type3_unicode - 1] = stream(
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "/CMapName /Type3Ascii def /CMapType 2 def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "1 beginbfrange <21> <7E> <0021> endbfrange\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end");
    const std::string resources = "<< /Font << /F1 " + ref(font1) + " /F2 " + ref(font2) + " /F3 " +
                                  ref(type3) + " >> /XObject << /Im1 " + ref(image) + " >> >>";

    // Page objects first, in reverse order; parents are filled in below.
    std::vector<int> page_ids(pages.size());
    for (std::size_t i = pages.size(); i > 0; --i) page_ids[i - 1] = reserve_object();

    // Intermediate nodes: level 0 is the root.
    const int levels = nest_depth > 0 && !pages.empty() ? nest_depth + 1 : 1;
    std::vector<int> node_ids{root_pages};
    for (int l = 1; l < levels; ++l) node_ids.push_back(reserve_object());
    std::vector<std::vector<int>> node_kids(levels);
    std::vector<int> page_parent(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        int level = levels == 1 ? 0 : std::min<int>(static_cast<int>(i), levels - 1);
        node_kids[level].push_back(page_ids[i]);
        page_parent[i] = node_ids[level];
    }
    for (int l = levels - 1; l >= 0; --l) {
        std::string kids;
        if (l == 0 && tree.root_in_own_kids) kids += ref(root_pages) + " ";
        for (int k : node_kids[l]) kids += ref(k) + " ";
        if (l + 1 < levels) kids += ref(node_ids[l + 1]);
        std::size_t count = 0;
        for (int m = l; m < levels; ++m) count += node_kids[m].size();
        std::string count_text = std::to_string(count);
        if (l == 0 && !tree.root_count.empty()) count_text = tree.root_count;
        std::string node = "<< /Type /Pages /Kids [" + kids + "] /Count " + count_text;
        if (l > 0) node += " /Parent " + ref(node_ids[l - 1]);
        if (l == 0) node += " /MediaBox [0 0 612 792] /Resources " + resources;
        objects[node_ids[l] - 1] = node + " >>";
    }

    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::vector<int> streams;
        for (const std::string& c : pages[i].contents) {
            int id = reserve_object();
            objects[id - 1] = stream(c, pages[i].stream_entries);
            streams.push_back(id);
        }
        if (pages[i].contents_not_a_stream) {
            int id = reserve_object();
            objects[id - 1] = "<< /Note (not a content stream) >>";
            streams.insert(streams.begin(), id);
        }
        std::string page = "<< /Type /Page /Parent " + ref(page_parent[i]);
        if (streams.size() == 1 && !pages[i].contents_as_array && pages[i].contents_junk.empty()) {
            page += " /Contents " + ref(streams[0]);
        } else if (!streams.empty()) {
            page += " /Contents [";
            for (std::size_t s = 0; s < streams.size(); ++s) {
                page += ref(streams[s]) + " ";
                if (s == 0 && !pages[i].contents_junk.empty()) page += pages[i].contents_junk + " ";
            }
            page += "]";
        }
        objects[page_ids[i] - 1] = page + pages[i].page_entries + " >>";
    }
    objects[catalog - 1] = "<< /Type /Catalog /Pages " + ref(root_pages) + " >>";

    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t off : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " + ref(catalog) +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline std::string build_pdf(const std::vector<PdfPage>& pages, int nest_depth = 0) {
    return build_pdf(pages, PdfTree{nest_depth});
}

}  // namespace quorvel::testing
