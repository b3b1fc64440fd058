// libFuzzer target: the MP4 item-list reader must accept any file without
// crashing. Each input is written to a scratch file of this process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingest/mp4_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvel-mp4-fuzz-" + std::to_string(::getpid()) + ".m4a");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto items = quorvel::ingest::read_mp4_items(path);
    (void)items;
    return 0;
}
