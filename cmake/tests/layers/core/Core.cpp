#include "Core.h"
int core() { return 1; }
