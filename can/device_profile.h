// A device profile: what one bootloader family needs of the tool beyond J1939-73 itself (its
// memory map, its user level and seed-to-key method, the tool's NAME and pacing towards it),
// the built-in default, and the strict reader of a profile file (TOML). The tool and the
// simulated device read the same record; neither this file nor its reader runs a program.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How a seed is answered.
enum class KeyMethod : uint8_t {
  Crc16,    // the CRC of can/seed_key.h with the profile's constants
  None,     // the family never asks for a key: a seed is never answered
  Command,  // a program the profile names computes it (run by the tool, never by this file)
};
// The word a profile file uses for the method ("crc16", "none", "command").
const char* keyMethodWord(KeyMethod method);

// The area a profile may describe is at most this long: the tool keeps the image in memory.
inline constexpr uint32_t kMaxApplicationAreaLength = 0x80000;
// A DM16 carries at most 1785 bytes over the transport, its count byte among them.
inline constexpr uint32_t kMaxWriteLimit = 1784;
inline constexpr uint32_t kMinWriteLimit = 8;

// The memory map of the built-in profile, stated once: the defaults below, and the values the
// tool and the simulated device take where a run's profile does not reach.
inline constexpr uint32_t kDefaultBootLoader = 0x08000000;        // the Boot Load into it
inline constexpr uint32_t kDefaultApplicationStart = 0x08010000;  // the application area
inline constexpr uint32_t kDefaultApplicationEnd = 0x0808A11F;    // its last byte
inline constexpr uint32_t kDefaultApplicationLength =
    kDefaultApplicationEnd - kDefaultApplicationStart + 1;  // 500000
inline constexpr uint32_t kDefaultMaxWrite = 1024;          // the longest Write
inline constexpr uint32_t kDefaultRawMinSize = 1024;        // the smallest raw image

struct DeviceProfile {
  std::string name = "default";
  // [memory]
  uint32_t bootloader = kDefaultBootLoader;              // the Boot Load that enters the bootloader
  uint32_t applicationStart = kDefaultApplicationStart;  // Erase, raw images, the final Boot Load
  uint32_t applicationEnd = kDefaultApplicationEnd;      // the last byte of the application area
  uint32_t maxWrite = kDefaultMaxWrite;                  // the longest Write
  uint32_t rawMinSize = kDefaultRawMinSize;              // the smallest raw image
  // [security]
  uint16_t userLevel = 0x0001;  // the key field of every request that opens an exchange
  KeyMethod key = KeyMethod::Crc16;
  uint16_t keyInitialValue = 0xFFFF;
  uint16_t keyPolynomial = 0x1021;
  std::vector<std::string> keyCommand;  // the program and its first arguments
  // [tool]
  uint64_t toolName = 0;  // the tool's 64-bit NAME
  // [timing]
  uint32_t packetGapMillis = 5;          // the paced mode's gap between packets
  uint32_t responseTimeoutSeconds = 10;  // the answer to the first Boot Load and to each Write

  // Where it came from: an empty path for the built-in default.
  std::string path;
  std::string folder;  // the file's folder: a relative key program is taken from there
  std::string sha256;  // of the file's bytes, as sha256sum prints it

  // The application area's length in bytes.
  uint32_t applicationLength() const { return applicationEnd - applicationStart + 1; }
};

// The profile of a run without --profile: the values the tool was built with.
DeviceProfile builtInProfile();

// Reads and checks a profile file into `profile`. False, with one line naming the file, the
// line and the key in `reason`, when the file cannot be read, is no TOML, holds a key it
// does not know or a value out of range.
bool readDeviceProfile(const std::string& path, DeviceProfile& profile, std::string& reason);
// The same for text already in memory; `source` names it in the reasons.
bool parseDeviceProfile(std::string_view text, const std::string& source, DeviceProfile& profile,
                        std::string& reason);

// The tool's NAME as a profile writes it: 16 hexadecimal digits, most significant first.
std::string nameHex(uint64_t name);
