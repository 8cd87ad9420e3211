#pragma once
#include <QObject>
#include <X11/Xlib.h>
#include "Kit.h"
int platform();
