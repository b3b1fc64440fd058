// Decompression of the embedded page files; the table itself is generated.
#include "shell/web_assets.h"

#include <brotli/decode.h>

namespace quorvel::ui {

// Runs the whole Brotli input through one decoder, appending the output 64 KiB at a time until the
// stream ends.
Result<std::string> web_asset_bytes(const WebAsset& asset) {
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return fail("Failed to decode asset {}: out of memory", asset.path);
    const auto* next_in = reinterpret_cast<const uint8_t*>(asset.brotli.data());
    size_t avail_in = asset.brotli.size();
    // Starting from NEEDS_MORE_OUTPUT makes the loop run at least once, even for empty input.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The loop stops on SUCCESS, ERROR or NEEDS_MORE_INPUT. All input was given at once, so
    // NEEDS_MORE_INPUT means truncated data and is reported as corrupt below.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buf[65536];
        uint8_t* next_out = buf;
        size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The bytes written are the buffer size minus what is left: 65536 - 65000 = 536 bytes
        // appended.
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    // The decoder is freed before the result check, so the failure path frees it too.
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("Failed to decode asset {}: corrupt data", asset.path);
    return out;
}

}  // namespace quorvel::ui
