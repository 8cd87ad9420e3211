#include "Lock.h"
int lock() { return model(); }
