// Console texts that several suites expect word for word. Scripts in the field match these
// too, typos included.
#pragma once
#include <string>

inline const std::string kPause = "Press any key to continue . . .\n";
inline const std::string kInitialized = "CAN adapter successfully initialized.\n";
inline const std::string kSucceeded = "\nPrograming succesfully finished\n\n";
inline const std::string kTimedOut = "\nPrograming failed: Communication timeout\n\n";
inline const std::string kInvalid = "\nPrograming failed: Invalid response received\n\n";
inline std::string notDetectedLine(unsigned address) {
  return "\nPrograming failed: Unit with address " + std::to_string(address) + " not detected\n\n";
}

// Standard error after the memory map that a loaded image shows before the adapter opens
// ("Image NAME (FORMAT): ..." and one "  0x..." line per range), or all of it when there is
// no map.
inline std::string afterMemoryMap(const std::string& errors) {
  if (errors.rfind("Image ", 0) != 0) {
    return errors;
  }
  size_t at = errors.find('\n');
  while (at != std::string::npos && errors.compare(at + 1, 4, "  0x") == 0) {
    at = errors.find('\n', at + 1);
  }
  return at == std::string::npos ? "" : errors.substr(at + 1);
}
