// The Windows backend over the adapter vendor's PCANBasic.dll, loaded when the adapter is
// first opened and called by ordinal. It maps the adapter seam to the library's dialect
// inside itself: the PCAN-USB channel's handle, the bit rate's BTR0/BTR1 code, the language
// of the texts and the channel call before each block's last packet.
#pragma once
#include "can/adapter.h"

struct PcanBackend;

// Creates the backend for the PCAN-USB channel named `channelName` (usb1 to usb16, any case;
// any other name, or null, is the first) without touching the library: a run that fails
// before opening the adapter never loads it.
PcanBackend* pcanCreate(const char* channelName);
Adapter pcanAdapter(PcanBackend* backend);
// Unloads the library if it was loaded.
void pcanDestroy(PcanBackend* backend);
