#include "Kit.h"
int main() { return kit(); }
