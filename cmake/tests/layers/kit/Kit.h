#pragma once
#include "Core.h"
int kit();
