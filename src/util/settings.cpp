#include "util/settings.h"

// The charger's verbosity, 0 for the whole run; defined in the lowest
// library so that the layers below the charger link without it.
int DEBUG_LEVEL = 0;
