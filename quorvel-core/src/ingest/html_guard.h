// A pass over HTML before it is parsed, so that parsing stays near-linear in
// the size of any document and noscript content stays out of the text.
//
// The HTML parsing algorithm scans the stack of open elements on most tags
// (for a p element in button scope, for the element an end tag closes) and
// the list of active formatting elements on every formatting tag, and it
// clones the formatting elements left open each time it reopens them. So a
// document nested N elements deep costs N² steps (200,000 nested divs in
// 1 MB: minutes), and formatting elements left open multiply. Browsers cap
// the depth; so does this pass, by turning each tag beyond a cap into an
// empty comment, which still splits the text where the tag stood:
// - an element opened while 256 others are open;
// - a formatting element (a, b, font, ...) opened while 16 others are left
//   unclosed.
// The end tag of such an element becomes an empty comment too. noscript is
// read as browsers that run scripts read it, as raw text, and its content
// is dropped: in the head its text would otherwise end up in the body, glued
// to the first sentence there. A numeric character reference whose number
// passes U+10FFFF gets the first number past it, so that the parser, which
// reads the digits into 32 bits and would wrap a longer number around to
// some character, gives U+FFFD for it as the standard says.
//
// Returns nothing when the document needs no change, so documents of normal
// depth without noscript content or such references reach the parser byte
// for byte. A pure function; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ingest {

std::optional<std::string> guard_html(std::string_view html);

}  // namespace quorvel::ingest
