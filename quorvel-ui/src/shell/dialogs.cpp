// The native dialogs of the page's dialog_open (a file or folder picker)
// and dialog_ask (a yes/no question). Under automation they are answered
// from the answers file instead.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shell/shell_internal.h"

namespace quorvel::ui::shell {

namespace {

using json = nlohmann::json;

// Rereads the whole answers file on each call and returns the array element at the running index,
// so the Nth dialog of a run gets element N-1. Unreadable JSON parses to a discarded value, which
// fails the is_array check. The index advances even when no answer is found.
Result<json> automation_dialog_answer() {
    std::ifstream in(g_shell->options.dialog_answers_path);
    if (!in) return fail("No answer for the dialog: cannot read {}", g_shell->options.dialog_answers_path);
    std::stringstream text;
    text << in.rdbuf();
    json answers = json::parse(text.str(), nullptr, false);
    int index = g_shell->dialogs_answered++;
    if (!answers.is_array() || index >= static_cast<int>(answers.size()))
        return fail("No answer for dialog {} in {}", index, g_shell->options.dialog_answers_path);
    return answers[static_cast<size_t>(index)];
}

// Holds the reply while a native dialog is open. It is allocated when the dialog is shown and
// deleted in its response handler, so each reply is answered exactly once.
struct PendingDialog {
    Reply reply;
};

// Accept replies with the chosen path as a JSON string. Cancel, closing, or a null filename
// replies null. The final unref releases the reference that gtk_file_chooser_native_new returned.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        pending->reply.ok(file != nullptr ? dump_json(json(std::string(file))) : "null");
        g_free(file);
    } else {
        pending->reply.ok("null");
    }
    delete pending;
    g_object_unref(dialog);
}

// Only GTK_RESPONSE_YES gives true. No, Escape or closing the window all give false.
void on_ask_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    pending->reply.ok(response == GTK_RESPONSE_YES ? "true" : "false");
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// Null arguments count as absent. A present value of the wrong type is answered with an error
// before any dialog is built.
void dialog_open(const json& args, Reply reply) {
    bool directory = false;
    std::string title;
    if (args.contains("directory") && !args["directory"].is_null()) {
        if (!args["directory"].is_boolean()) return reply.err("invalid args `directory` for command `dialog_open`: expected a boolean");
        directory = args["directory"].get<bool>();
    }
    if (args.contains("title") && !args["title"].is_null()) {
        if (!args["title"].is_string()) return reply.err("invalid args `title` for command `dialog_open`: expected a string");
        title = args["title"].get<std::string>();
    }
    // Under automation no dialog is built. The answer must be a path or null, the same shapes the
    // real dialog replies with.
    if (g_shell->options.automation) {
        Result<json> answer = automation_dialog_answer();
        if (!answer.ok()) return reply.err(answer.error());
        if (!answer->is_string() && !answer->is_null()) return reply.err("Dialog answer is not a path or null");
        return reply.ok(dump_json(*answer));
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(g_shell->window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Optional filters: [{"name": text, "extensions": [text, ...]}]; "*" matches all.
    if (!directory && args.contains("filters") && args["filters"].is_array()) {
        // Filters apply only to file picking. Entries that are not objects, or that lack an array
        // of extensions, are skipped without an error.
        for (const json& f : args["filters"]) {
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string())
                gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
            // Ingestion reads "A.PDF" as it reads "a.pdf": the patterns match
            // letters in either case ("*.[pP][dD][fF]").
            for (const json& ext : f["extensions"]) {
                if (!ext.is_string()) continue;
                std::string e = ext.get<std::string>();
                std::string pattern = "*";
                if (e != "*") {
                    pattern += '.';
                    // Each letter becomes a two-case bracket, and characters without case stay as
                    // they are. For example "mp3" becomes "*.[mM][pP]3".
                    for (char c : e) {
                        char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
                        pattern += lower == upper ? std::string(1, c) : fmt::format("[{}{}]", lower, upper);
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    // The reply moves into the pending object and this function returns at once. The answer
    // arrives later through on_file_dialog_response.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), new PendingDialog{std::move(reply)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The message is required. The title is optional, and a title that is not a string is ignored
// rather than rejected.
void dialog_ask(const json& args, Reply reply) {
    if (!args.contains("message") || !args["message"].is_string())
        return reply.err("invalid args `message` for command `dialog_ask`: expected a string");
    std::string message = args["message"].get<std::string>();
    std::string title;
    if (args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();
    if (g_shell->options.automation) {
        Result<json> answer = automation_dialog_answer();
        if (!answer.ok()) return reply.err(answer.error());
        if (!answer->is_boolean()) return reply.err("Dialog answer is not true or false");
        return reply.ok(dump_json(*answer));
    }
    // The "%s" format keeps percent signs in the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), new PendingDialog{std::move(reply)});
    gtk_widget_show(dialog);
}

}  // namespace quorvel::ui::shell
