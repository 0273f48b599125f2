// Which adapter backend a run reaches: --interface or TAVRIN_CAN_INTERFACE names it
// ("sim" for the built-in simulated device, otherwise a SocketCAN interface; on Windows a
// PCAN-USB channel of the vendor DLL, usb1 to usb16).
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

// Sets up the backend for `interfaceName` (null: the platform's default). Nothing is opened
// yet: a bus that is absent or misconfigured is reported by adapterInitialize. fastSender
// tells the simulated device not to expect the 5 ms between packets.
Backend openBackend(const char* interfaceName, const char* simOptions, const Platform& host,
                    bool fastSender);
void closeBackend(Backend& backend);
// The interface a run with `interfaceName` (null: the default) reaches, as the candump log
// and the run record name it: "sim", "can0", "usb2".
std::string interfaceLabel(const char* interfaceName);
