// The embedder over ONNX Runtime's C interface (API version 20).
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
// - Batches run on the core's shared worker pool (never destroyed, for the
//   same reason as the environment) and on the calling thread, which takes
//   the batches no pool thread has started; at most RunBounds' runs are in
//   flight at once (run_bounds.h), so memory does not grow with the number
//   of batches.
#include "base/file_io.h"
#include "base/worker_pool.h"
#include "embedder/companions.h"
#include "embedder/model_cache.h"
#include "embedder/run_bounds.h"
#include "quorvel/embedder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_c_api.h>

#include "quorvel/text_util.h"
#include "quorvel/tokenizer.h"

namespace quorvel {
namespace fs = std::filesystem;
using namespace embedder_detail;
using json = nlohmann::json;

namespace {

constexpr std::uint32_t kOrtApiVersion = 20;
constexpr std::size_t kDefaultBatchSize = 256;
constexpr std::size_t kMaxTruncation = 512;

// ---------------------------------------------------------------- ONNX Runtime

const OrtApi* ort_api() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
    return api;
}

struct OrtRelease {
    void operator()(OrtSession* p) const { ort_api()->ReleaseSession(p); }
    void operator()(OrtSessionOptions* p) const { ort_api()->ReleaseSessionOptions(p); }
    void operator()(OrtValue* p) const { ort_api()->ReleaseValue(p); }
    void operator()(OrtMemoryInfo* p) const { ort_api()->ReleaseMemoryInfo(p); }
    void operator()(OrtTypeInfo* p) const { ort_api()->ReleaseTypeInfo(p); }
    void operator()(OrtTensorTypeAndShapeInfo* p) const { ort_api()->ReleaseTensorTypeAndShapeInfo(p); }
    void operator()(OrtStatus* p) const { ort_api()->ReleaseStatus(p); }
};
template <typename T>
using OrtHandle = std::unique_ptr<T, OrtRelease>;

// Turns an OrtStatus into a Status carrying "{what}: {ONNX Runtime's message}".
Status ort_check(OrtStatus* raw, std::string_view what) {
    if (raw == nullptr) return ok_status();
    OrtHandle<OrtStatus> status(raw);
    return fail("{}: {}", what, ort_api()->GetErrorMessage(raw));
}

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
    if (auto s = ort_check(api->CreateEnvWithCustomLogger(drop_log_message, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                          "default", &env),
                           "ONNX Runtime could not create its environment");
        !s)
        return std::move(s).take_error();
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
        std::string what = e.what();
        if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
            what.erase(0, pos + 2);
        return fail("{} is not valid JSON: {}", path_text(path), what);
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

// A list of names for messages: ["a", "b"].
std::string names_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += json(names[i]).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + "]";
}

const char* element_type_name(ONNXTensorElementDataType t) {
    switch (t) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
        default: return "other";
    }
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
    return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

// ------------------------------------------------------------------ the model

struct EmbeddingModel {
    Tokenizer tokenizer;
    OrtHandle<OrtSession> session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    bool has_token_type_ids = false;
};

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

Result<Session> create_session(const std::string& model_bytes, int threads) {
    const OrtApi* api = ort_api();
    if (api == nullptr)
        return fail("the installed ONNX Runtime ({}) does not offer API version {}",
                    OrtGetApiBase()->GetVersionString(), kOrtApiVersion);

    OrtSessionOptions* raw_options = nullptr;
    if (auto s = ort_check(api->CreateSessionOptions(&raw_options), "ONNX Runtime CreateSessionOptions failed"); !s)
        return std::move(s).take_error();
    OrtHandle<OrtSessionOptions> options(raw_options);
    if (auto s = ort_check(api->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL),
                           "ONNX Runtime SetSessionGraphOptimizationLevel failed");
        !s)
        return std::move(s).take_error();
    if (auto s = ort_check(api->SetIntraOpNumThreads(options.get(), threads),
                           "ONNX Runtime SetIntraOpNumThreads failed");
        !s)
        return std::move(s).take_error();

    auto env = shared_env();
    if (!env) return std::move(env).take_error();

    OrtSession* raw_session = nullptr;
    if (auto s = ort_check(api->CreateSessionFromArray(*env, model_bytes.data(), model_bytes.size(), options.get(),
                                                       &raw_session),
                           "ONNX Runtime refused the model");
        !s)
        return std::move(s).take_error();
    Session out;
    out.session.reset(raw_session);

    OrtAllocator* allocator = nullptr;
    if (auto s = ort_check(api->GetAllocatorWithDefaultOptions(&allocator),
                           "ONNX Runtime GetAllocatorWithDefaultOptions failed");
        !s)
        return std::move(s).take_error();
    std::size_t n_inputs = 0, n_outputs = 0;
    if (auto s = ort_check(api->SessionGetInputCount(raw_session, &n_inputs), "ONNX Runtime SessionGetInputCount failed");
        !s)
        return std::move(s).take_error();
    if (auto s = ort_check(api->SessionGetOutputCount(raw_session, &n_outputs),
                           "ONNX Runtime SessionGetOutputCount failed");
        !s)
        return std::move(s).take_error();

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
    if (auto s = read_names(n_inputs, true, out.input_names); !s) return std::move(s).take_error();
    if (auto s = read_names(n_outputs, false, out.output_names); !s) return std::move(s).take_error();
    return out;
}

}  // namespace

Result<Tokenizer> embedder_detail::build_tokenizer(const std::string& definition, const fs::path& tokenizer_path,
                                                   const std::string& config_text, const fs::path& config_path,
                                                   const std::string& special_text, const fs::path& special_path,
                                                   const std::string& tok_config_text,
                                                   const fs::path& tok_config_path) {
    auto config = parse_companion(config_text, config_path);
    if (!config) return std::move(config).take_error();
    auto special = parse_companion(special_text, special_path);
    if (!special) return std::move(special).take_error();
    auto tok_config = parse_companion(tok_config_text, tok_config_path);
    if (!tok_config) return std::move(tok_config).take_error();
    auto tokenizer = load_tokenizer(definition, path_text(tokenizer_path));
    if (!tokenizer) return std::move(tokenizer).take_error();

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
    auto onnx = read_file_bytes(config.onnx_path);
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
                tokenizer.emplace(embedder_detail::build_tokenizer(*definition, config.tokenizer_path, companions[0], config_path,
                                                  companions[1], special_path, companions[2], tok_config_path));
            } catch (const std::exception& e) {
                tokenizer.emplace(fail("{}", e.what()));
            }
        });
        auto session = create_session(*onnx, static_cast<int>(std::min<unsigned>(threads, INT32_MAX)));
        tokenizer_job.wait();
        if (!session) return std::move(session).take_error();
        if (!*tokenizer) return std::move(*tokenizer).take_error();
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

// ------------------------------------------------------------------ the runs

namespace {

// The output whose rows become the vectors: the first one with a name.
Result<std::size_t> selected_output(const EmbeddingModel& model) {
    for (std::size_t i = 0; i < model.output_names.size(); ++i)
        if (!model.output_names[i].empty()) return i;
    return fail("No suitable output found in the session outputs. Available outputs: {}",
                names_list(model.output_names));
}

// One batch as the model takes it: [rows, length] arrays of ids, attention
// mask and type ids, row by row.
struct EncodedBatch {
    std::size_t rows = 0;
    std::size_t length = 0;
    std::vector<std::int64_t> ids, mask, types;
};

Result<EncodedBatch> encode_batch(const EmbeddingModel& model, const std::vector<std::string>& texts) {
    const std::size_t rows = texts.size();
    auto encoded = model.tokenizer.encode_batch(texts);
    if (!encoded) return fail("Failed to tokenize: {}", encoded.error());
    if (encoded->size() != rows)
        return fail("Failed to tokenize: {} encodings for {} texts", encoded->size(), rows);
    EncodedBatch out;
    out.rows = rows;
    out.length = rows == 0 ? 0 : (*encoded)[0].ids.size();
    const std::size_t length = out.length;
    out.ids.resize(rows * length);
    out.mask.resize(rows * length);
    out.types.resize(rows * length);
    for (std::size_t r = 0; r < rows; ++r) {
        const Encoding& e = (*encoded)[r];
        if (e.ids.size() != length || e.attention_mask.size() != length || e.type_ids.size() != length)
            return fail("Failed to tokenize: the encodings of one batch differ in length");
        std::copy(e.ids.begin(), e.ids.end(), out.ids.begin() + r * length);
        std::copy(e.attention_mask.begin(), e.attention_mask.end(), out.mask.begin() + r * length);
        std::copy(e.type_ids.begin(), e.type_ids.end(), out.types.begin() + r * length);
    }
    return out;
}

// Runs the model once on an encoded batch and returns its pooled, normalised rows.
Result<std::vector<Embedding>> run_batch(const EmbeddingModel& model, EncodedBatch& batch) {
    const OrtApi* api = ort_api();
    const std::size_t rows = batch.rows;
    const std::size_t length = batch.length;
    std::vector<std::int64_t>& ids = batch.ids;
    std::vector<std::int64_t>& mask = batch.mask;
    std::vector<std::int64_t>& types = batch.types;

    auto output = selected_output(model);
    if (!output) return std::move(output).take_error();
    const std::size_t selected_index = *output;
    const std::string* selected = &model.output_names[selected_index];

    OrtMemoryInfo* raw_memory = nullptr;
    if (auto s = ort_check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory),
                           "Failed to create input tensor");
        !s)
        return std::move(s).take_error();
    OrtHandle<OrtMemoryInfo> memory(raw_memory);
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length)};
    auto make_tensor = [&](std::vector<std::int64_t>& data) -> Result<OrtHandle<OrtValue>> {
        OrtValue* value = nullptr;
        if (auto s = ort_check(api->CreateTensorWithDataAsOrtValue(memory.get(), data.data(),
                                                                   data.size() * sizeof(std::int64_t), shape, 2,
                                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value),
                               "Failed to create input tensor");
            !s)
            return std::move(s).take_error();
        return OrtHandle<OrtValue>(value);
    };
    std::vector<OrtHandle<OrtValue>> inputs;
    std::vector<const char*> input_names = {"input_ids", "attention_mask"};
    std::vector<std::vector<std::int64_t>*> input_data = {&ids, &mask};
    if (model.has_token_type_ids) {
        input_names.push_back("token_type_ids");
        input_data.push_back(&types);
    }
    for (auto* data : input_data) {
        auto t = make_tensor(*data);
        if (!t) return std::move(t).take_error();
        inputs.push_back(std::move(t).value());
    }
    std::vector<const OrtValue*> input_values;
    for (auto& v : inputs) input_values.push_back(v.get());

    // Every output of the model, in the model's order.
    std::vector<const char*> output_names;
    for (const auto& n : model.output_names) output_names.push_back(n.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    OrtStatus* run_status = api->Run(model.session.get(), nullptr, input_names.data(), input_values.data(),
                                     input_values.size(), output_names.data(), output_names.size(),
                                     raw_outputs.data());
    std::vector<OrtHandle<OrtValue>> outputs;
    for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
    if (auto s = ort_check(run_status, "Failed to run the model"); !s) return std::move(s).take_error();

    // The selected output must be a tensor of 32-bit floats in CPU memory.
    OrtValue* out = outputs[selected_index].get();
    OrtTypeInfo* raw_type = nullptr;
    if (auto s = ort_check(api->GetTypeInfo(out, &raw_type), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    OrtHandle<OrtTypeInfo> type_info(raw_type);
    int is_tensor = 0;
    if (auto s = ort_check(api->IsTensor(out, &is_tensor), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    if (!is_tensor) return fail("Output `{}` is not a tensor", *selected);
    const OrtMemoryInfo* out_memory = nullptr;
    if (auto s = ort_check(api->GetTensorMemoryInfo(out, &out_memory), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    api->MemoryInfoGetDeviceType(out_memory, &device);
    if (device != OrtMemoryInfoDeviceType_CPU) return fail("Output `{}` is not in CPU memory", *selected);
    OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    if (auto s = ort_check(api->GetTensorTypeAndShape(out, &raw_shape), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    OrtHandle<OrtTensorTypeAndShapeInfo> shape_info(raw_shape);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    if (auto s = ort_check(api->GetTensorElementType(raw_shape, &element), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail("Output `{}` holds {} values, expected 32-bit floats", *selected, element_type_name(element));
    if (auto s = ort_check(api->GetDimensionsCount(raw_shape, &rank), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    std::vector<std::int64_t> dims(rank);
    if (auto s = ort_check(api->GetDimensions(raw_shape, dims.data(), rank), "Failed to read the model output"); !s)
        return std::move(s).take_error();
    float* data = nullptr;
    if (auto s = ort_check(api->GetTensorMutableData(out, reinterpret_cast<void**>(&data)),
                           "Failed to read the model output");
        !s)
        return std::move(s).take_error();

    // Pool: the first position of [texts, positions, dims], or the rows of [texts, dims].
    if (rank != 2 && rank != 3) return fail("Invalid output shape: {}. Expected 2D or 3D tensor.", shape_text(dims));
    if (dims[0] != static_cast<std::int64_t>(rows))
        return fail("Output `{}` has {} rows for {} texts", *selected, dims[0], rows);
    if (rank == 3 && dims[1] < 1) return fail("Output `{}` has no first position: shape {}", *selected, shape_text(dims));
    const std::size_t dim = static_cast<std::size_t>(dims[rank - 1]);
    const std::size_t stride = rank == 3 ? static_cast<std::size_t>(dims[1]) * dim : dim;

    std::vector<Embedding> result;
    result.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* v = data + r * stride;
        // Sum of squares in element order in 32-bit floats; n = sqrt(s) + 1e-12.
        float s = 0.0f;
        for (std::size_t i = 0; i < dim; ++i) s += v[i] * v[i];
        const float n = std::sqrt(s) + 1e-12f;
        Embedding row(dim);
        for (std::size_t i = 0; i < dim; ++i) row[i] = v[i] / n;
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace

Result<std::vector<Embedding>> embed_texts(const Embedder& embedder, const std::vector<std::string>& texts,
                                           std::optional<std::size_t> batch_size) {
    return embed_texts_bounded(embedder, texts, batch_size, RunBounds{});
}

Result<std::vector<Embedding>> embed_texts_bounded(const Embedder& embedder, const std::vector<std::string>& texts,
                                                   std::optional<std::size_t> batch_size, const RunBounds& bounds) {
    const std::size_t size = batch_size.value_or(kDefaultBatchSize);
    if (size == 0) return fail("Invalid batch size: 0");
    const EmbeddingModel& model = *embedder.model;

    // Not (n + size - 1) / size: that wraps around for the largest sizes.
    const std::size_t n_batches = texts.size() / size + (texts.size() % size != 0 ? 1 : 0);
    if (n_batches == 0) return std::vector<Embedding>();
    // Every batch would fail alike, before it is even encoded.
    if (auto output = selected_output(model); !output) return std::move(output).take_error();

    // A few workers take the batches in order: each encodes its next batch,
    // waits at the gate, runs the model and keeps the rows. The gate holds
    // the runs in flight within the bounds (run_bounds.h); the worker beyond
    // max_runs encodes the next batch meanwhile.
    std::vector<std::optional<Result<std::vector<Embedding>>>> results(n_batches);
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    std::size_t next = 0;                    // the next batch to take; guarded by gate_mutex
    std::size_t first_failed = n_batches;    // lowest failed batch; guarded by gate_mutex
    std::size_t running = 0;                 // runs in flight; guarded by gate_mutex
    std::uint64_t running_bytes = 0;         // their estimated memory; guarded by gate_mutex

    auto worker = [&] {
        while (true) {
            std::size_t b = 0;
            {
                std::lock_guard lock(gate_mutex);
                // A batch after a failed one cannot change the result.
                if (next >= n_batches || next > first_failed) return;
                b = next++;
            }
            const std::size_t begin = b * size;
            const std::size_t end = std::min(texts.size(), begin + size);
            Result<std::vector<Embedding>> rows = fail("Embedding batch failed: not run");
            try {
                std::vector<std::string> batch(texts.begin() + begin, texts.begin() + end);
                auto encoded = encode_batch(model, batch);
                batch = {};
                if (!encoded) {
                    rows = std::move(encoded).take_error();
                } else {
                    const std::uint64_t bytes = run_bytes(encoded->rows, encoded->length);
                    {
                        std::unique_lock lock(gate_mutex);
                        gate_changed.wait(lock, [&] {
                            return running == 0 ||
                                   (running < bounds.max_runs && running_bytes + bytes <= bounds.max_bytes);
                        });
                        ++running;
                        running_bytes += bytes;
                    }
                    try {
                        rows = run_batch(model, *encoded);
                    } catch (const std::exception& e) {
                        rows = fail("Embedding batch failed: {}", e.what());
                    }
                    {
                        std::lock_guard lock(gate_mutex);
                        --running;
                        running_bytes -= bytes;
                    }
                    gate_changed.notify_all();
                }
            } catch (const std::exception& e) {
                rows = fail("Embedding batch failed: {}", e.what());
            }
            std::lock_guard lock(gate_mutex);
            if (!rows) first_failed = std::min(first_failed, b);
            results[b].emplace(std::move(rows));
        }
    };
    {
        JobGroup workers;
        const std::size_t n_workers = std::min<std::size_t>(n_batches, std::max<std::size_t>(bounds.max_runs, 1) + 1);
        for (std::size_t w = 0; w < n_workers; ++w) workers.submit(worker);
        workers.wait();
    }

    // The first failure in batch order wins; batches after it may not have run.
    std::vector<Embedding> out;
    out.reserve(texts.size());
    for (std::size_t b = 0; b < n_batches; ++b) {
        auto& r = results[b];
        if (!*r) return std::move(*r).take_error();
        for (auto& v : r->value()) out.push_back(std::move(v));
    }
    return out;
}

Result<Embedding> embed_query(const Embedder& embedder, std::string_view text) {
    std::string t = embedder.config.query_prefix;
    t.append(text);
    auto vectors = embed_texts(embedder, {std::move(t)});
    if (!vectors) return fail("Embedding failed: {}", vectors.error());
    if (vectors->empty()) return fail("No embeddings returned");
    return std::move(vectors->front());
}

Result<std::vector<Embedding>> embed_documents(const Embedder& embedder, const std::vector<std::string>& contents) {
    std::vector<std::string> texts;
    texts.reserve(contents.size());
    for (const auto& c : contents) texts.push_back(embedder.config.doc_prefix + c);
    return embed_texts(embedder, texts, static_cast<std::size_t>(embedder.config.embed_batch_size));
}

}  // namespace quorvel
