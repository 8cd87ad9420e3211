#pragma once
#include <QWidget>
#include "Model.h"
#include "Platform.h"
int shell();
