// Placeholder entry point; the real process entry replaces it.
int main() { return 0; }
