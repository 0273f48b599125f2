// The tool's NAME, its Address Claimed and Request frames, and the claim collection.
// Scheduling of these steps is the main loop's (flash/job.cpp).
#include "can/address_claim.h"

#include "build_config.h"
#include "can/adapter.h"
#include "can/j1939.h"
#include "flash/job.h"
#include "report/console.h"

// Builds and sends the tool's claim frames and handles the claims that come in. initToolName has
// to run before sendAddressClaim, which packs the NAME kept in job.runtime. collectClaims passes
// the frames it reads to onAddressClaim, which marks the target as detected and has printClaim
// unpack the bit layout that encodeName packs.
void encodeName(const ToolName& name, uint8_t out[8]) {
  // The masks stop an oversized field from spilling into its neighbour, and the casts come before
  // the shifts because most fields lie beyond bit 31. Bit 48 stays zero, between function (40 to
  // 47) and vehicleSystem (from 49).
  const uint64_t value = (static_cast<uint64_t>(name.identityNumber & 0x1FFFFF)) |
                         (static_cast<uint64_t>(name.manufacturerCode & 0x7FF) << 21) |
                         (static_cast<uint64_t>(name.ecuInstance & 0x7) << 32) |
                         (static_cast<uint64_t>(name.functionInstance & 0x1F) << 35) |
                         (static_cast<uint64_t>(name.function) << 40) |
                         (static_cast<uint64_t>(name.vehicleSystem & 0x7F) << 49) |
                         (static_cast<uint64_t>(name.vehicleSystemInstance & 0xF) << 56) |
                         (static_cast<uint64_t>(name.industryGroup & 0x7) << 60) |
                         (static_cast<uint64_t>(name.arbitraryAddressCapable ? 1 : 0) << 63);
  for (int i = 0; i < 8; ++i) {
    // Function starts at bit 40, so kToolFunction, 145, goes out as 0x91 in out[5]; identity
    // 0x145678 starts with 0x78, 0x56.
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void initToolName(FlashJob& job) {
  ToolName& name = job.runtime->toolName;
  // Clearing first leaves the instances, vehicle system, industry group and arbitrary-address flag
  // at zero.
  name = ToolName{};
  name.identityNumber = kToolIdentityNumber;
  name.manufacturerCode = kBuildManufacturerCode;
  name.function = kToolFunction;
}

void sendAddressClaim(FlashJob& job) {
  uint8_t data[8];
  encodeName(job.runtime->toolName, data);
  sendFrame(job, FrameSpec{kPriorityDefault, kPfAddressClaimed, kGlobalAddress, 8}, data);
}

void requestAddressClaims(FlashJob& job) {
  // Devices in the field answer this exact request (group 0x00EEFF), so it stays as it is.
  const uint8_t data[3] = {0xFF, kPfAddressClaimed, 0x00};
  sendFrame(job, FrameSpec{kPriorityDefault, kPfRequest, kGlobalAddress, 3}, data);
}

bool collectClaims(FlashJob& job) {
  const Platform& platform = job.runtime->platform;
  const uint64_t start = nowMicros(platform);
  for (;;) {
    CanFrame frame{};
    if (adapterRead(job.runtime->adapter, job.channel, &frame, nullptr) != kAdapterOk) {
      return false;
    }
    onAddressClaim(job, frame);
    // The quotient turns non-zero once 1000000 microseconds have passed: 999999 gives 0. It is
    // tested after a frame is handled, so steady traffic cannot hold the loop, and frames other
    // than claims are dropped.
    if ((nowMicros(platform) - start) / kClaimCollectMicros != 0) {
      return true;
    }
  }
}

bool onAddressClaim(FlashJob& job, const CanFrame& frame) {
  if (identifierPduFormat(frame.id) != kPfAddressClaimed) {
    return false;
  }
  if (identifierSource(frame.id) == job.targetAddress) {
    // Only ever set here, so a later claim from another address does not undo it.
    job.targetDetected = true;
  }
  printClaim(job, frame);
  return true;
}

void printClaim(FlashJob& job, const CanFrame& frame) {
  const uint32_t low =
      static_cast<uint32_t>(frame.data[0]) | (static_cast<uint32_t>(frame.data[1]) << 8) |
      (static_cast<uint32_t>(frame.data[2]) << 16) | (static_cast<uint32_t>(frame.data[3]) << 24);
  // The upper half starts at NAME bit 32, so function, at bit 40, is read from bit 8 here.
  const uint32_t high =
      static_cast<uint32_t>(frame.data[4]) | (static_cast<uint32_t>(frame.data[5]) << 8) |
      (static_cast<uint32_t>(frame.data[6]) << 16) | (static_cast<uint32_t>(frame.data[7]) << 24);
  consolePrintf(*job.runtime,
                "Claim from address 0x%02X: function = %d, function_instance = %02d, "
                "idenity = 0x%06X, manufacturer = %d\n",
                static_cast<unsigned>(identifierSource(frame.id)),
                static_cast<int>((high >> 8) & 0xFF), static_cast<int>((high >> 3) & 0x1F),
                static_cast<unsigned>(low & 0x1FFFFF), static_cast<int>((low >> 21) & 0x7FF));
}
