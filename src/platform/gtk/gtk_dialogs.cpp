/*
 * Shows modal GTK dialogs for a yes-or-no question, a notice and a folder choice. Each method
 * builds, runs and destroys its dialog inside one on_main call and returns once that is done, so
 * the lambdas can capture the arguments by reference. gtk_dialog_run spins a nested main loop:
 * other main-loop callbacks go on running while a dialog is open.
 */
#include <gtk/gtk.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

bool GtkDialogs::confirm(const std::string& title, const std::string& message, const std::string& ok,
                         const std::string& cancel) {
  return on_main([&] {
    // Passed through "%s" so that a title such as "50% done" is shown as it is, not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                               "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Closing the window or pressing Escape gives GTK_RESPONSE_DELETE_EVENT, which counts as a no.
    bool yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return yes;
  });
}

void GtkDialogs::message(const std::string& title, const std::string& message) {
  on_main([&] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

std::optional<fs::path> GtkDialogs::pick_folder(const std::string& title, bool create) {
  return on_main([&]() -> std::optional<fs::path> {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), create);
    std::optional<fs::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Null when the choice has no local path; the result then stays empty, as after a cancel.
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = fs::path(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  });
}

}  // namespace platform::gtk
