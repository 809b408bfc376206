// The desktop program. Its start-up comes with the application object.
int main() { return 0; }
