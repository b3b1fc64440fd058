// The companion files of a model folder (internal to the embedder; its fuzz
// target reaches the reading through here).
//
// Pure work on texts; any thread may call it.
#pragma once

#include <filesystem>
#include <string>

#include "quorvel/result.h"
#include "quorvel/tokenizer.h"

namespace quorvel::embedder {

// Loads the tokenizer definition and configures it from the texts of
// config.json ("pad_token_id"), special_tokens_map.json (the added special
// tokens) and tokenizer_config.json ("model_max_length", "pad_token"). The
// paths only name the files in messages ("{path} is not valid JSON: {}" and
// the like).
Result<Tokenizer> build_tokenizer(const std::string& definition, const std::filesystem::path& tokenizer_path,
                                  const std::string& config_text, const std::filesystem::path& config_path,
                                  const std::string& special_text, const std::filesystem::path& special_path,
                                  const std::string& tok_config_text,
                                  const std::filesystem::path& tok_config_path);

}  // namespace quorvel::embedder
