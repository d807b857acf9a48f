#include <cstdio>
int main() { std::puts("loomlink 0.2.0"); return 0; }
