// qrquery: placeholder until the list service lands.
#include <cstdio>
int main() { fprintf(stderr, "qrquery: not built yet\n"); return 2; }
