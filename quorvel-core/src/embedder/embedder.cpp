// The embedder over ONNX Runtime's C interface (API version 20): building one,
// from the process-wide environment and the session to the tokenizer and its
// companion files. Running a built one is in embed_runs.cpp.
//
// Invariants:
// - One OrtEnv per process, created by the first build that needs it and never
//   released (tearing it down at exit could race with sessions still running
//   on worker threads). env_lock guards it: readers fetch, one writer creates.
// - Every OrtSession has its own intra-op pool of one thread per logical
//   processor; sessions are safe to Run from several threads at once.
// - Loaded models are immutable and shared: a process-wide cache keeps the
//   latest model of each pair of (onnx_path, tokenizer_path) with the identity
//   of every file it was read from, and a build whose files all still have
//   that identity reuses it (see ModelCache). ONNX Runtime guarantees that
//   InferenceSession::Run may be called from several threads at once on one
//   session with the CPU execution provider, which is all a shared model does.
// - Batches run on the core's shared worker pool (see embed_runs.cpp).
#include "base/file_io.h"
#include "base/json_error_text.h"
#include "base/worker_pool.h"
#include "embedder/companions.h"
#include "embedder/embedder_testing.h"
#include "embedder/model_cache.h"
#include "embedder/ort_model.h"
#include "quorvel/embedder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <onnxruntime_c_api.h>

#include "quorvel/text_util.h"
#include "quorvel/tokenizer.h"

namespace quorvel {
namespace fs = std::filesystem;
using namespace embedder;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxTruncation = 512;

// ---------------------------------------------------------------- ONNX Runtime

void drop_log_message(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

std::shared_mutex env_lock;
OrtEnv* process_env = nullptr;  // guarded by env_lock; lives until the process ends

Result<OrtEnv*> shared_env() {
    {
        std::shared_lock read(env_lock);
        if (process_env != nullptr) return process_env;
    }
    std::unique_lock write(env_lock);
    if (process_env != nullptr) return process_env;  // another build got here first
    const OrtApi* api = ort_api();
    OrtEnv* env = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->CreateEnvWithCustomLogger(drop_log_message, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                                     "default", &env),
                                      "ONNX Runtime could not create its environment"));
    if (auto s = ort_check(api->EnableTelemetryEvents(env), "ONNX Runtime EnableTelemetryEvents failed"); !s) {
        api->ReleaseEnv(env);
        return std::move(s).take_error();
    }
    process_env = env;
    return env;
}

// -------------------------------------------------------------------- helpers

Result<json> parse_companion(const std::string& text, const fs::path& path) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return fail("{} is not valid JSON: {}", path_text(path), json_error_text(e.what()));
    }
}

// A double as the nearest 32-bit float; beyond the float range: infinity.
float double_to_float(double d) {
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// A float as a count: NaN and negatives give 0, values beyond the range saturate.
std::size_t float_to_count(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return SIZE_MAX;
    return static_cast<std::size_t>(v);
}

}  // namespace

// ------------------------------------------------------------------ the model

Embedder::Embedder(std::shared_ptr<const EmbeddingModel> m, EmbedderConfig c) : model(std::move(m)), config(std::move(c)) {}
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

bool embedder_uses_token_type_ids(const Embedder& embedder) { return embedder.model->has_token_type_ids; }

namespace {

struct Session {
    OrtHandle<OrtSession> session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
};

Result<Session> create_session(std::string_view model_bytes, int threads) {
    const OrtApi* api = ort_api();
    if (api == nullptr)
        return fail("the installed ONNX Runtime ({}) does not offer API version {}",
                    OrtGetApiBase()->GetVersionString(), kOrtApiVersion);

    OrtSessionOptions* raw_options = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->CreateSessionOptions(&raw_options), "ONNX Runtime CreateSessionOptions failed"));
    OrtHandle<OrtSessionOptions> options(raw_options);
    QUORVEL_RETURN_IF_ERROR(ort_check(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL),
                                      "ONNX Runtime SetSessionGraphOptimizationLevel failed"));
    QUORVEL_RETURN_IF_ERROR(ort_check(api->SetIntraOpNumThreads(options.get(), threads),
                                      "ONNX Runtime SetIntraOpNumThreads failed"));

    // No memory pattern: with it, every run takes from the arena one block
    // sized for the whole plan of its input shape, and an ingest's batches of
    // ever different lengths fragment the arena with blocks of ever different
    // sizes (a 2 MB text, two runs in flight: 1.2 to 1.4 GB at the peak with
    // it, 0.9 GB without). Without it the arena serves and reuses tensor by
    // tensor. Only where the memory comes from changes, never the arithmetic.
    QUORVEL_RETURN_IF_ERROR(ort_check(api->DisableMemPattern(options.get()), "ONNX Runtime DisableMemPattern failed"));

    auto env = shared_env();
    QUORVEL_RETURN_IF_ERROR(env);

    OrtSession* raw_session = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->CreateSessionFromArray(*env, model_bytes.data(), model_bytes.size(), options.get(),
                                                                  &raw_session),
                                      "ONNX Runtime refused the model"));
    Session out;
    out.session.reset(raw_session);

    OrtAllocator* allocator = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetAllocatorWithDefaultOptions(&allocator),
                                      "ONNX Runtime GetAllocatorWithDefaultOptions failed"));
    std::size_t n_inputs = 0, n_outputs = 0;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->SessionGetInputCount(raw_session, &n_inputs), "ONNX Runtime SessionGetInputCount failed"));
    QUORVEL_RETURN_IF_ERROR(ort_check(api->SessionGetOutputCount(raw_session, &n_outputs),
                                      "ONNX Runtime SessionGetOutputCount failed"));

    auto read_names = [&](std::size_t count, bool inputs, std::vector<std::string>& names) -> Status {
        for (std::size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            OrtStatus* st = inputs ? api->SessionGetInputName(raw_session, i, allocator, &name)
                                   : api->SessionGetOutputName(raw_session, i, allocator, &name);
            if (auto s = ort_check(st, inputs ? "ONNX Runtime SessionGetInputName failed"
                                              : "ONNX Runtime SessionGetOutputName failed");
                !s)
                return s;
            names.emplace_back(name ? name : "");
            if (name != nullptr) {
                if (OrtStatus* freed = api->AllocatorFree(allocator, name)) api->ReleaseStatus(freed);
            }
            OrtTypeInfo* info = nullptr;
            st = inputs ? api->SessionGetInputTypeInfo(raw_session, i, &info)
                        : api->SessionGetOutputTypeInfo(raw_session, i, &info);
            if (auto s = ort_check(st, inputs ? "ONNX Runtime SessionGetInputTypeInfo failed"
                                              : "ONNX Runtime SessionGetOutputTypeInfo failed");
                !s)
                return s;
            OrtHandle<OrtTypeInfo> keep(info);
        }
        return ok_status();
    };
    QUORVEL_RETURN_IF_ERROR(read_names(n_inputs, true, out.input_names));
    QUORVEL_RETURN_IF_ERROR(read_names(n_outputs, false, out.output_names));
    return out;
}

}  // namespace

Result<Tokenizer> embedder::build_tokenizer(const std::string& definition, const fs::path& tokenizer_path,
                                                   const std::string& config_text, const fs::path& config_path,
                                                   const std::string& special_text, const fs::path& special_path,
                                                   const std::string& tok_config_text,
                                                   const fs::path& tok_config_path) {
    auto config = parse_companion(config_text, config_path);
    QUORVEL_RETURN_IF_ERROR(config);
    auto special = parse_companion(special_text, special_path);
    QUORVEL_RETURN_IF_ERROR(special);
    auto tok_config = parse_companion(tok_config_text, tok_config_path);
    QUORVEL_RETURN_IF_ERROR(tok_config);
    auto tokenizer = load_tokenizer(definition, path_text(tokenizer_path));
    QUORVEL_RETURN_IF_ERROR(tokenizer);

    // Truncation limit: min(512, model_max_length read as a 32-bit float).
    const json* mml = tok_config->is_object() && tok_config->contains("model_max_length")
                          ? &(*tok_config)["model_max_length"]
                          : nullptr;
    if (mml == nullptr || !mml->is_number())
        return fail("{}: \"model_max_length\" must be a number", path_text(tok_config_path));
    float mml_f = mml->is_number_float()      ? double_to_float(mml->get<double>())
                  : mml->is_number_unsigned() ? static_cast<float>(mml->get<std::uint64_t>())
                                              : static_cast<float>(mml->get<std::int64_t>());
    std::size_t limit = std::min(kMaxTruncation, float_to_count(mml_f));

    const json* pad_token = tok_config->is_object() && tok_config->contains("pad_token")
                                ? &(*tok_config)["pad_token"]
                                : nullptr;
    if (pad_token == nullptr || !pad_token->is_string())
        return fail("{}: \"pad_token\" must be a string", path_text(tok_config_path));

    std::int64_t pad_id = 0;
    if (config->is_object() && config->contains("pad_token_id")) {
        const json& v = (*config)["pad_token_id"];
        if (v.is_number_unsigned()) pad_id = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            pad_id = static_cast<std::uint32_t>(v.get<std::int64_t>());
    }

    // Added special tokens: members in byte order of their keys (json objects
    // are kept sorted that way); strings and complete objects count.
    std::vector<AddedTokenSpec> specs;
    if (special->is_object()) {
        for (const auto& [key, v] : special->items()) {
            if (v.is_string()) {
                specs.push_back({v.get<std::string>(), false, false, false, false});
            } else if (v.is_object()) {
                AddedTokenSpec spec;
                auto content = v.find("content");
                if (content == v.end() || !content->is_string())
                    return fail("{}: \"{}\" needs a string \"content\"", path_text(special_path), key);
                spec.content = content->get<std::string>();
                const std::pair<const char*, bool*> flags[] = {{"single_word", &spec.single_word},
                                                               {"lstrip", &spec.lstrip},
                                                               {"rstrip", &spec.rstrip},
                                                               {"normalized", &spec.normalized}};
                for (const auto& [flag, slot] : flags) {
                    auto f = v.find(flag);
                    if (f == v.end() || !f->is_boolean())
                        return fail("{}: \"{}\" needs a boolean \"{}\"", path_text(special_path), key, flag);
                    *slot = f->get<bool>();
                }
                specs.push_back(std::move(spec));
            }
        }
    }

    tokenizer->add_special_tokens(specs);
    tokenizer->set_truncation(limit);
    tokenizer->set_padding(pad_id);
    return std::move(tokenizer).value();
}

Result<Embedder> create_embedder(EmbedderConfig config) {
    // The folder of the model, before any file is touched.
    // A bare file name, "." and ".." alone included, has the empty folder.
    std::optional<std::string> folder_text = parent_folder(config.onnx_path);
    if (!folder_text) return fail("Invalid onnx_path");
    const fs::path folder(*folder_text);
    const fs::path config_path = folder / "config.json";
    const fs::path special_path = folder / "special_tokens_map.json";
    const fs::path tok_config_path = folder / "tokenizer_config.json";
    const fs::path model_files[kModelFiles] = {fs::path(config.onnx_path), fs::path(config.tokenizer_path),
                                               config_path, special_path, tok_config_path};
    // One intra-op thread per logical processor; an unknown count fails below.
    const unsigned threads = std::thread::hardware_concurrency();

    // A model already loaded from these very files is shared.
    if (threads != 0) {
        ModelIdentity now;
        bool all_files = true;
        for (int i = 0; i < kModelFiles && all_files; ++i) {
            std::optional<FileIdentity> id = identify_file(model_files[i]);
            if (id) now[i] = *id;
            all_files = id.has_value();
        }
        if (all_files) {
            if (auto model = model_cache().find(config.onnx_path, config.tokenizer_path, threads, now))
                return Embedder(std::move(model), std::move(config));
        }
    }

    // Each file's identity is taken before it is read, so that a file that
    // changes while it is read is never kept under its new identity.
    ModelIdentity read_identity;
    bool cacheable = true;
    auto note_identity = [&](int i) {
        std::optional<FileIdentity> id = identify_file(model_files[i]);
        if (id) read_identity[i] = *id;
        cacheable = cacheable && id.has_value();
    };

    // The model, the tokenizer definition and the three companion files, each read whole.
    note_identity(0);
    auto onnx = read_large_file(config.onnx_path);
    if (!onnx) return fail("Failed to read ONNX: {}", onnx.error());
    note_identity(1);
    auto definition = read_file_bytes(config.tokenizer_path);
    if (!definition) return fail("Failed to read tokenizer: {}", definition.error());
    std::string companions[3];
    for (int i = 0; i < 3; ++i) {
        note_identity(2 + i);
        auto text = read_file_bytes(model_files[2 + i]);
        if (!text) return fail("Failed to read {}: {}", path_text(model_files[2 + i]), text.error());
        companions[i] = std::move(text).value();
    }

    auto load = [&]() -> Result<std::shared_ptr<const EmbeddingModel>> {
        if (threads == 0) return fail("the number of logical processors is unknown");
        // The tokenizer (with the companion settings) is built on the worker
        // pool while this thread creates the session from the bytes in
        // memory; the session's failure is still reported first.
        std::optional<Result<Tokenizer>> tokenizer;
        JobGroup tokenizer_job;
        tokenizer_job.submit([&] {
            try {
                tokenizer.emplace(embedder::build_tokenizer(*definition, config.tokenizer_path, companions[0], config_path,
                                                  companions[1], special_path, companions[2], tok_config_path));
            } catch (const std::exception& e) {
                tokenizer.emplace(fail("{}", e.what()));
            }
        });
        auto session = create_session(onnx->view(), static_cast<int>(std::min<unsigned>(threads, INT32_MAX)));
        *onnx = LargeFileBytes{};  // the session holds its own copy of every weight
        tokenizer_job.wait();
        QUORVEL_RETURN_IF_ERROR(session);
        QUORVEL_RETURN_IF_ERROR(*tokenizer);
        // token_type_ids only when declared; pooling is always the first position.
        auto model = std::make_shared<EmbeddingModel>(EmbeddingModel{
            std::move(*tokenizer).value(), std::move(session->session), std::move(session->input_names),
            std::move(session->output_names), false});
        for (const auto& name : model->input_names)
            if (name == "token_type_ids") model->has_token_type_ids = true;
        return std::shared_ptr<const EmbeddingModel>(std::move(model));
    };
    auto model = load();
    if (!model) return fail("Failed to load embedding model: {}", model.error());

    if (cacheable) {
        const std::int64_t now_ns = wall_clock_ns();
        for (const FileIdentity& id : read_identity) cacheable = cacheable && settled(id, now_ns);
    }
    if (cacheable) model_cache().keep(config.onnx_path, config.tokenizer_path, threads, read_identity, *model);
    return Embedder(std::move(model).value(), std::move(config));
}

}  // namespace quorvel
