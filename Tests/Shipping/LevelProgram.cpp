// A program that only starts and ends: built once per execution level, so
// that each level's manifest is known to load.
int main() { return 0; }
