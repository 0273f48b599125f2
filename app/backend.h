// Which adapter backend channel 0x51 reaches: TAVRIN_CAN_INTERFACE names it ("sim" for the
// built-in simulated device, otherwise a SocketCAN interface; on Windows the vendor DLL).
#pragma once
#include <string>

#include "can/adapter.h"
#include "platform/platform.h"

inline constexpr const char* kInterfaceVariable = "TAVRIN_CAN_INTERFACE";
inline constexpr const char* kSimOptionsVariable = "TAVRIN_SIM_OPTIONS";
inline constexpr const char* kDefaultInterface = "can0";

struct Backend {
  Adapter adapter;
  void* state;
  void (*destroy)(void* state);
};

// Opens the backend for `interfaceName` (null: the platform's default). Returns false and
// fills *error when it cannot be set up at all (not when the bus is merely absent: that is
// reported by adapterInitialize like any adapter failure).
bool openBackend(const char* interfaceName, const char* simOptions, const Platform& host,
                 Backend& backend, std::string* error);
void closeBackend(Backend& backend);
