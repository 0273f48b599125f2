// The Windows backend: the job's channel 0x51 is served by the adapter vendor's PCANBasic.dll
// on the PCAN channel chosen at creation, loaded when the adapter is first opened and called
// by ordinal.
#pragma once
#include "can/adapter.h"

struct PcanBackend;

// Creates the backend without touching the library: a run that fails before opening the
// adapter never loads it.
// `channel` is the library's handle of the PCAN channel to use (0x51: the first PCAN-USB).
PcanBackend* pcanCreate(uint16_t channel);
Adapter pcanAdapter(PcanBackend* backend);
// Unloads the library if it was loaded.
void pcanDestroy(PcanBackend* backend);
