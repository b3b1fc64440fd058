/*
 * Builds synthetic model folders by running a Python fixture script through the shell, and makes
 * the embedder config that points at the files that script writes. The config only names paths, so
 * make_model_dir must succeed first for them to exist.
 */
#include "testing/model_dir.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::testing {
namespace fs = std::filesystem;

namespace {
// Wraps the text in single quotes and turns each quote inside into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s' and the shell passes it as one word.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
}  // namespace

bool make_model_dir(const fs::path& dir, const std::vector<std::string>& options) {
    std::string cmd = fmt::format("/usr/bin/python3 {} {}",
                                  shell_quote(std::string(QUORVEL_SOURCE_DIR) + "/scripts/fixtures/make_model_dir.py"),
                                  shell_quote(dir.string()));
    for (const auto& o : options) cmd += " " + shell_quote(o);
    // Any nonzero result from std::system, including a shell that could not start, becomes a
    // GoogleTest failure showing the full command, and false is returned.
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        ADD_FAILURE() << "make_model_dir.py failed (" << rc << "): " << cmd;
        return false;
    }
    return true;
}

EmbedderConfig model_dir_config(const fs::path& dir) {
    EmbedderConfig c;
    c.model_type = "bert";
    c.onnx_path = (dir / "model.onnx").string();
    c.tokenizer_path = (dir / "tokenizer.json").string();
    c.embed_batch_size = 128;
    return c;
}

}  // namespace quorvel::testing
