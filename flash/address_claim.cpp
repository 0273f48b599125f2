// The tool's NAME, its Address Claimed and Request frames, and the claim collection.
#include "flash/address_claim.h"

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "flash/frame_out.h"
#include "flash/job.h"
#include "platform/clock.h"
#include "report/claim_line.h"
#include "report/console.h"

void initToolName(FlashJob& job) {
  job.runtime.toolName = decodeName(job.settings.profile.toolName);
}

SendResult sendAddressClaim(FlashJob& job) {
  uint8_t data[8];
  nameToBytes(encodeName(job.runtime.toolName), data);
  return sendFrame(job, FrameSpec{kPriorityDefault, kPfAddressClaimed, kGlobalAddress, 8}, data);
}

SendResult requestAddressClaims(FlashJob& job) {
  // Devices in the field answer this exact request (group 0x00EEFF), so it stays as it is.
  uint8_t data[3];
  writePgn(data + kRequestPgnOffset, pgnOf(kPfAddressClaimed, kGlobalAddress));
  return sendFrame(job, FrameSpec{kPriorityDefault, kPfRequest, kGlobalAddress, 3}, data);
}

bool collectClaims(FlashJob& job) {
  const Runtime& runtime = job.runtime;
  const uint64_t start = nowMicros(runtime.platform);
  for (;;) {
    CanFrame frame{};
    if (adapterRead(runtime.adapter, &frame, nullptr) != kAdapterOk) {
      return false;
    }
    onAddressClaim(job, frame);
    if ((nowMicros(runtime.platform) - start) / kClaimCollectMicros != 0) {
      return true;
    }
  }
}

bool onAddressClaim(FlashJob& job, const CanFrame& frame) {
  if (identifierPduFormat(frame.id) != kPfAddressClaimed) {
    return false;
  }
  if (identifierSource(frame.id) == job.targetAddress) {
    job.targetDetected = true;
    job.keeping.targetNameSeen = true;  // its NAME, for the record
    job.keeping.targetName = nameFromBytes(frame.data);
  }
  // Asked again and again (--wait-for-device), a node claims again: it is named once.
  bool known = false;
  for (uint8_t i = 0; i < job.search.claimCount && job.search.waitUntilMicros != 0; ++i) {
    known = known || job.search.claimSources[i] == identifierSource(frame.id);
  }
  if (!known && job.search.claimCount < sizeof job.search.claimSources) {
    job.search.claimSources[job.search.claimCount++] = identifierSource(frame.id);
  }
  printClaim(job, frame);
  return true;
}

void printClaim(FlashJob& job, const CanFrame& frame) {
  char line[kClaimLineMax];
  consoleWrite(job.runtime.platform, line, formatClaimLine(frame, line, sizeof line));
}
