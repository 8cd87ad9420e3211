#pragma once
#include <QWidget>
#include "Model.h"
int lock();
