#include "Shell.h"
int shell() { return model() + platform(); }
