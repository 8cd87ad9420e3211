#include "Platform.h"
int platform() { return kit(); }
