// Start-up: filled in by the shell.
int main() { return 0; }
