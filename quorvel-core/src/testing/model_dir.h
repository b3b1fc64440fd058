// Test helper: synthetic model folders made by scripts/fixtures/make_model_dir.py
// (Debian's /usr/bin/python3 with python3-onnx), for tests that need a real
// embedder. Call from the test's thread; a failure is reported to GoogleTest
// and returns false.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/config.h"

namespace quorvel::testing {

// Writes model.onnx, tokenizer.json, config.json, special_tokens_map.json and
// tokenizer_config.json into `dir`. `options` go to the script unchanged,
// e.g. {"--no-token-type-ids"} or {"--output-rank", "2"}.
bool make_model_dir(const std::filesystem::path& dir, const std::vector<std::string>& options = {});

// An embedder table for such a folder: "bert", model.onnx, tokenizer.json,
// empty prefixes, batch size 128.
EmbedderConfig model_dir_config(const std::filesystem::path& dir);

}  // namespace quorvel::testing
