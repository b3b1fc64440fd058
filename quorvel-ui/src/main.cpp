// Start-up of the desktop program: configuration first. The window and the
// application state follow in the shell.
#include <cstdio>

#include <fmt/format.h>

#include "quorvel/config_loader.h"

int main() {
    const std::string path = quorvel::find_config_path();
    auto config = quorvel::load_app_config(path);
    if (!config) {
        fmt::print(stderr, "Failed to load config '{}': {}\n", path, config.error());
        return 1;
    }
    quorvel::resolve_config_paths(*config, quorvel::config_base_dir(path));
    return 0;
}
