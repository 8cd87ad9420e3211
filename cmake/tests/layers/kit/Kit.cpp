#include "Kit.h"
int kit() { return core(); }
