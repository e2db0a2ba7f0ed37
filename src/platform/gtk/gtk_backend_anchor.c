/* Keeps the GTK backend library non-empty while it is assembled. */
int zephrin_gtk_backend_anchor;
