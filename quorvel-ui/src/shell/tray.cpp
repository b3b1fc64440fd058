// The notification-area icon and its menu: a double click or "show" brings
// the window back, "quit" saves every session and ends the process.
#include <fmt/format.h>

#include "shell/shell_internal.h"

namespace quorvel::ui::shell {

// GtkStatusIcon is deprecated in GTK 3; tray_setup says why it is used.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

void on_menu_item(GtkMenuItem*, gpointer id_ptr) {
    std::string_view id = static_cast<const char*>(id_ptr);
    if (id == "show") {
        show_main_window();
    } else if (id == "quit") {
        save_and_exit();
    }
}

// Only a double click of the primary button acts on the icon itself; the
// menu comes with popup-menu.
gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer) {
    if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) show_main_window();
    return FALSE;
}

void on_tray_popup(GtkStatusIcon* icon, guint button, guint activate_time, gpointer) {
    gtk_menu_popup(GTK_MENU(g_shell->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, activate_time);
}

}  // namespace

bool tray_icon_shown() {
    return g_shell != nullptr && g_shell->tray != nullptr &&
           gtk_status_icon_get_visible(g_shell->tray) && gtk_status_icon_is_embedded(g_shell->tray);
}

// Creates the icon with its two-item menu. GtkStatusIcon (XEmbed) is used
// because it reports double clicks, which the status-notifier protocol does
// not; with no tray host at all nothing shows and nothing fails.
std::string tray_setup() {
    GtkWidget* menu = gtk_menu_new();
    if (menu == nullptr) return "Failed to create the tray menu";
    static const char* const kIds[] = {"show", "quit"};
    static const char* const kTexts[] = {"ウィンドウ表示", "終了"};
    for (int i = 0; i < 2; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(kTexts[i]);
        if (item == nullptr) return fmt::format("Failed to create the menu item {}", kIds[i]);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(kIds[i]));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_shell->menu = menu;

    if (g_shell->icon == nullptr) return "The application has no icon";
    GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(g_shell->icon);
    if (tray == nullptr) return "Failed to create the notification-area icon";
    g_signal_connect(tray, "popup-menu", G_CALLBACK(on_tray_popup), nullptr);
    g_signal_connect(tray, "button-press-event", G_CALLBACK(on_tray_button), nullptr);
    gtk_status_icon_set_visible(tray, TRUE);
    g_shell->tray = tray;
    return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace quorvel::ui::shell
