// The natives of the climate module that are not built yet.
#include "lib/algebra/pending.h"

QV_PENDING_MODULE_NATIVE(climate, utci)
