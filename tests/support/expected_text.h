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
