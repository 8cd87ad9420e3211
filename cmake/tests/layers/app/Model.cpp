#include "Model.h"
int model() { return kit(); }
