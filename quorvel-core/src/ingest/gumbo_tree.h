// gumbo, the HTML5 parser of the text reader, with the two workarounds its
// trees need for deeply nested input. Only ingest/text.cpp includes this.
//
// Checked against gumbo 0.10.1 (Debian 12: libgumbo-dev 0.10.1+dfsg-5). On
// any other version check again that both are still needed and still fit:
// - parse errors are not recorded: gumbo copies the stack of open elements
//   into every error, which costs quadratic memory on deeply nested input;
// - the tree is flattened before gumbo frees it: gumbo frees a tree
//   recursively, one stack frame per level, which a deep document overflows.
#pragma once

#include <string_view>

#include <gumbo.h>

namespace quorvel::ingest {

// A parsed HTML document; the tree lives as long as the object. Any thread
// may parse; one tree belongs to one thread.
class GumboTree {
public:
    explicit GumboTree(std::string_view html);
    GumboTree(const GumboTree&) = delete;
    GumboTree& operator=(const GumboTree&) = delete;
    ~GumboTree();

    // The html element, or null when gumbo gave no tree.
    const GumboNode* root() const;

private:
    GumboOptions options_;
    GumboOutput* output_ = nullptr;
};

}  // namespace quorvel::ingest
