#include "tools/updater/app/run_state.h"
