// Temporary: the shell with an echo dispatcher.
#include "shell.h"
int main(int argc, char** argv) {
    quorvel::ui::ShellOptions o;
    for (int i = 1; i < argc; ++i) if (std::string(argv[i]) == "--automation") o.automation = true;
    quorvel::ui::ShellHooks h;
    h.dispatch = [](std::string_view cmd, const nlohmann::json& args, quorvel::ui::Reply& r) {
        if (cmd != "echo") return false;
        quorvel::ui::shell_events().emit("stream_token", R"({"session_id":"x","token":"t"})");
        r.ok(args.dump());
        return true;
    };
    h.save_all = [] { fprintf(stderr, "saving\n"); };
    quorvel::ui::run_shell(o, std::move(h));
}
