#include "tools/updater/window/localized_texts.h"
