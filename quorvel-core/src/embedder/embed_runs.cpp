// Running a loaded embedding model: texts into batches, each batch tokenised,
// run through the session and pooled into normalised rows, with a bounded
// number of runs in flight; and the query and document entry points on top.
//
// Batches run on the core's shared worker pool (never destroyed, for the same
// reason as the ONNX Runtime environment) and on the calling thread, which
// takes the batches no pool thread has started; at most RunBounds' runs are in
// flight at once (run_bounds.h), so memory does not grow with the number of
// batches.
#include "base/worker_pool.h"
#include "embedder/ort_model.h"
#include "embedder/run_bounds.h"
#include "quorvel/embedder.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_c_api.h>

#include "quorvel/tokenizer.h"

namespace quorvel {
using namespace embedder;
using json = nlohmann::json;

namespace {

constexpr std::size_t kDefaultBatchSize = 256;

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
    QUORVEL_RETURN_IF_ERROR(output);
    const std::size_t selected_index = *output;
    const std::string* selected = &model.output_names[selected_index];

    OrtMemoryInfo* raw_memory = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory),
                                      "Failed to create input tensor"));
    OrtHandle<OrtMemoryInfo> memory(raw_memory);
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(length)};
    auto make_tensor = [&](std::vector<std::int64_t>& data) -> Result<OrtHandle<OrtValue>> {
        OrtValue* value = nullptr;
        QUORVEL_RETURN_IF_ERROR(ort_check(api->CreateTensorWithDataAsOrtValue(memory.get(), data.data(),
                                                                              data.size() * sizeof(std::int64_t), shape, 2,
                                                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value),
                                          "Failed to create input tensor"));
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
        QUORVEL_RETURN_IF_ERROR(t);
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
    QUORVEL_RETURN_IF_ERROR(ort_check(run_status, "Failed to run the model"));

    // The selected output must be a tensor of 32-bit floats in CPU memory.
    OrtValue* out = outputs[selected_index].get();
    OrtTypeInfo* raw_type = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetTypeInfo(out, &raw_type), "Failed to read the model output"));
    OrtHandle<OrtTypeInfo> type_info(raw_type);
    int is_tensor = 0;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->IsTensor(out, &is_tensor), "Failed to read the model output"));
    if (!is_tensor) return fail("Output `{}` is not a tensor", *selected);
    const OrtMemoryInfo* out_memory = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetTensorMemoryInfo(out, &out_memory), "Failed to read the model output"));
    OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
    api->MemoryInfoGetDeviceType(out_memory, &device);
    if (device != OrtMemoryInfoDeviceType_CPU) return fail("Output `{}` is not in CPU memory", *selected);
    OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetTensorTypeAndShape(out, &raw_shape), "Failed to read the model output"));
    OrtHandle<OrtTensorTypeAndShapeInfo> shape_info(raw_shape);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetTensorElementType(raw_shape, &element), "Failed to read the model output"));
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail("Output `{}` holds {} values, expected 32-bit floats", *selected, element_type_name(element));
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetDimensionsCount(raw_shape, &rank), "Failed to read the model output"));
    std::vector<std::int64_t> dims(rank);
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetDimensions(raw_shape, dims.data(), rank), "Failed to read the model output"));
    float* data = nullptr;
    QUORVEL_RETURN_IF_ERROR(ort_check(api->GetTensorMutableData(out, reinterpret_cast<void**>(&data)),
                                      "Failed to read the model output"));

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

Result<std::vector<Embedding>> embedder::embed_texts(const Embedder& embedder, const std::vector<std::string>& texts,
                                                     std::optional<std::size_t> batch_size) {
    return embedder::embed_texts_bounded(embedder, texts, batch_size, embedder::RunBounds{});
}

Result<std::vector<Embedding>> embedder::embed_texts_bounded(const Embedder& embedder,
                                                             const std::vector<std::string>& texts,
                                                             std::optional<std::size_t> batch_size,
                                                             const embedder::RunBounds& bounds) {
    const std::size_t size = batch_size.value_or(kDefaultBatchSize);
    if (size == 0) return fail("Invalid batch size: 0");
    const EmbeddingModel& model = *embedder.model;

    // Not (n + size - 1) / size: that wraps around for the largest sizes.
    const std::size_t n_batches = texts.size() / size + (texts.size() % size != 0 ? 1 : 0);
    if (n_batches == 0) return std::vector<Embedding>();
    // Every batch would fail alike, before it is even encoded.
    QUORVEL_RETURN_IF_ERROR(selected_output(model));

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
                    const std::uint64_t bytes = embedder::run_bytes(encoded->rows, encoded->length);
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
        QUORVEL_RETURN_IF_ERROR(*r);
        for (auto& v : r->value()) out.push_back(std::move(v));
    }
    return out;
}

Result<Embedding> embed_query(const Embedder& embedder, std::string_view text) {
    std::string t = embedder.config.query_prefix;
    t.append(text);
    auto vectors = embedder::embed_texts(embedder, {std::move(t)});
    if (!vectors) return fail("Embedding failed: {}", vectors.error());
    if (vectors->empty()) return fail("No embeddings returned");
    return std::move(vectors->front());
}

Result<std::vector<Embedding>> embed_documents(const Embedder& embedder, const std::vector<std::string>& contents) {
    std::vector<std::string> texts;
    texts.reserve(contents.size());
    for (const auto& c : contents) texts.push_back(embedder.config.doc_prefix + c);
    return embedder::embed_texts(embedder, texts, static_cast<std::size_t>(embedder.config.embed_batch_size));
}

}  // namespace quorvel
