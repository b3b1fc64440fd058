// Placeholder entry point until the desktop shell lands.
int main() { return 0; }
