#include "ingest/gumbo_tree.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quorvel::ingest {

namespace {

// Before gumbo frees the tree, every node becomes a child of the document and
// no element keeps children of its own (their child lists are still freed),
// so that its recursive free goes one level deep. gumbo's default allocator
// is malloc/free, so the new child list is taken with malloc.
void flatten_for_destroy(GumboOutput* output) {
    GumboVector& top = output->document->v.document.children;
    std::vector<GumboNode*> nodes, stack;
    for (unsigned int i = 0; i < top.length; ++i) stack.push_back(static_cast<GumboNode*>(top.data[i]));
    while (!stack.empty()) {
        GumboNode* node = stack.back();
        stack.pop_back();
        nodes.push_back(node);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        GumboVector& children = node->v.element.children;
        for (unsigned int i = 0; i < children.length; ++i) {
            stack.push_back(static_cast<GumboNode*>(children.data[i]));
        }
    }
    if (nodes.empty()) return;
    void* flat = std::malloc(nodes.size() * sizeof(void*));
    if (flat == nullptr) return;
    std::memcpy(flat, nodes.data(), nodes.size() * sizeof(void*));
    for (GumboNode* node : nodes) {
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            node->v.element.children.length = 0;
        }
    }
    std::free(top.data);
    top.data = static_cast<void**>(flat);
    top.length = top.capacity = static_cast<unsigned int>(nodes.size());
}

}  // namespace

GumboTree::GumboTree(std::string_view html) : options_(kGumboDefaultOptions) {
    options_.max_errors = 0;  // record no parse errors (see the header)
    output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
}

GumboTree::~GumboTree() {
    if (output_ == nullptr) return;
    try {
        flatten_for_destroy(output_);
    } catch (const std::bad_alloc&) {
        return;  // out of memory: leave the tree rather than free it recursively
    }
    gumbo_destroy_output(&options_, output_);
}

const GumboNode* GumboTree::root() const { return output_ != nullptr ? output_->root : nullptr; }

}  // namespace quorvel::ingest
