#include "lib/platform/system.h"
