// The natives of the powerflow module that are not built yet.
#include "lib/algebra/pending.h"

// Expands QV_PENDING_NATIVE once for each PowerNetwork method named here, from creation through
// the element set-up and compute to the reading of results. Each line passes the module, the class
// and one method name, and no method is listed twice.
QV_PENDING_NATIVE(powerflow, PowerNetwork, new)
QV_PENDING_NATIVE(powerflow, PowerNetwork, setTolerance)
QV_PENDING_NATIVE(powerflow, PowerNetwork, setMaxIterations)
QV_PENDING_NATIVE(powerflow, PowerNetwork, configure)
QV_PENDING_NATIVE(powerflow, PowerNetwork, nbBus)
QV_PENDING_NATIVE(powerflow, PowerNetwork, nbLines)
QV_PENDING_NATIVE(powerflow, PowerNetwork, nbExtGrids)
QV_PENDING_NATIVE(powerflow, PowerNetwork, createBus)
QV_PENDING_NATIVE(powerflow, PowerNetwork, createLoad)
QV_PENDING_NATIVE(powerflow, PowerNetwork, createLine)
QV_PENDING_NATIVE(powerflow, PowerNetwork, createExtGrid)
QV_PENDING_NATIVE(powerflow, PowerNetwork, compute)
QV_PENDING_NATIVE(powerflow, PowerNetwork, getBusResult)
QV_PENDING_NATIVE(powerflow, PowerNetwork, getLineResult)
QV_PENDING_NATIVE(powerflow, PowerNetwork, getCheckSum)
