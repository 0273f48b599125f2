// The Windows backend: channel 0x51 is served by the adapter vendor's PCANBasic.dll,
// loaded when the adapter is first opened and called by ordinal.
#pragma once
#include "can/adapter.h"

struct PcanBackend;

// Creates the backend without touching the library: a run that fails before opening the
// adapter never loads it.
PcanBackend* pcanCreate();
Adapter pcanAdapter(PcanBackend* backend);
// Unloads the library if it was loaded.
void pcanDestroy(PcanBackend* backend);
