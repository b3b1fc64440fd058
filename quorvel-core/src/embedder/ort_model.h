// What the loading and the running of an embedding model share (internal to
// the embedder): the ONNX Runtime interface with owning handles for its
// objects, and the loaded model itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "quorvel/embedder.h"
#include "quorvel/result.h"
#include "quorvel/tokenizer.h"

namespace quorvel {

namespace embedder {

inline constexpr std::uint32_t kOrtApiVersion = 20;

inline const OrtApi* ort_api() {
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
inline Status ort_check(OrtStatus* raw, std::string_view what) {
    if (raw == nullptr) return ok_status();
    OrtHandle<OrtStatus> status(raw);
    return fail("{}: {}", what, ort_api()->GetErrorMessage(raw));
}

}  // namespace embedder

// The loaded model, shared by every embedder built from the same files.
struct EmbeddingModel {
    Tokenizer tokenizer;
    embedder::OrtHandle<OrtSession> session;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
    bool has_token_type_ids = false;
};

}  // namespace quorvel
