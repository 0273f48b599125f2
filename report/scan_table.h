// The table a bus scan prints on standard output: one row per node that claimed an address,
// its address in decimal and hex, its NAME whole and each field decoded. Plain inputs; which
// nodes answered is the scan's (flash/scan_run.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One node the scan heard: its source address and the NAME it claimed with.
struct ScanNode {
  uint8_t address = 0;
  uint64_t name = 0;
};

// The heading line, the column names and one row per node in the order given, "\n" after
// each; the columns line up whatever the values' widths.
std::string formatScanTable(const std::vector<ScanNode>& nodes);
