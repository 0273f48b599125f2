// Which adapter backend a run reaches: --interface or TAVRIN_CAN_INTERFACE names it, and
// one table of interface names chooses ("sim" for the built-in simulated device; on Linux
// any other name is a SocketCAN interface, on Windows usb1 to usb16 a PCAN-USB channel of
// the vendor DLL).
#pragma once
#include <string>

#include "can/adapter.h"
#include "platform/platform.h"

inline constexpr const char* kInterfaceVariable = "TAVRIN_CAN_INTERFACE";
inline constexpr const char* kSimOptionsVariable = "TAVRIN_SIM_OPTIONS";

struct Backend {
  Adapter adapter;
  void* state;
  void (*destroy)(void* state);
};

// Sets up the backend for `interfaceName` (null or empty: the platform's default, can0 or
// usb1). Nothing is opened yet: a bus that is absent or misconfigured is reported by
// adapterInitialize. fastSender tells the simulated device not to expect the 5 ms between
// packets.
Backend openBackend(const char* interfaceName, const char* simOptions, const Platform& host,
                    bool fastSender);
void closeBackend(Backend& backend);
// The interface a run with `interfaceName` (null: the default) reaches, as the candump log
// and the run record name it: "sim", "can0", "usb2".
std::string interfaceLabel(const char* interfaceName);
// Empty when --interface may name `name` (never null): a backend takes it and it is well
// formed; else why not, as the option's error says it.
std::string interfaceNameRefused(const char* name);
// What --list-interfaces prints: one line per interface name this machine offers (its
// adapters, then sim), the name first, then what it is.
std::string interfaceListText();
