#pragma once
#include "Kit.h"
#include "LockControl.h"
int model();
