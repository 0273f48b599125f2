// The table a bus scan prints on standard output: one row per node that claimed an address,
// its address in decimal and hex, its NAME whole and each field decoded, then what it said of
// itself (make, model and serial number, software). Plain inputs; which nodes answered and
// what they said is the scan's (flash/scan_run.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "report/device_identity.h"

// One node the scan heard: its source address, the NAME it claimed with, and its answers to
// the identification Requests (not asked: a node that could not claim an address).
struct ScanNode {
  uint8_t address = 0;
  uint64_t name = 0;
  DeviceIdentity identity{};
};

// The heading line, the column names and one row per node in the order given, "\n" after
// each; the columns line up whatever the values' widths. A device's text is quoted and
// escaped; a field it did not send is "-", a group it did not give "(not given)", "(no
// answer)" or "(not asked)".
std::string formatScanTable(const std::vector<ScanNode>& nodes);
