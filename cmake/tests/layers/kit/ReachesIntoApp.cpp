#include "../app/LockControl.h"
