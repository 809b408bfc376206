// The console client of the control API.
int main() { return 0; }
