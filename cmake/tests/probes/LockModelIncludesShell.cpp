// Reaches from the lock model into the Qt shell's settings store.
#include "Settings/AppSettings.h"
