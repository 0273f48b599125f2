// The Linux backend: channel 0x51 is a SocketCAN interface named at start-up.
#pragma once
#include "can/adapter.h"

struct SocketCanBackend;

SocketCanBackend* socketCanCreate(const char* interfaceName);
Adapter socketCanAdapter(SocketCanBackend* backend);
void socketCanDestroy(SocketCanBackend* backend);
