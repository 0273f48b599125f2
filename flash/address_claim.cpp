// The tool's NAME, its Address Claimed and Request frames, and the claims read while it looks
// for its targets.
#include "flash/address_claim.h"

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "flash/frame_out.h"
#include "flash/job.h"
#include "flash/tool_node.h"
#include "report/claim_line.h"
#include "report/console.h"

void initToolName(ToolNode& node, const DeviceProfile& profile) {
  node.toolName = decodeName(profile.toolName);
}

SendResult sendAddressClaim(ToolNode& node) {
  uint8_t data[8];
  nameToBytes(encodeName(node.toolName), data);
  return sendNodeFrame(node, FrameSpec{kPriorityDefault, kPfAddressClaimed, kGlobalAddress, 8},
                       data);
}

SendResult requestAddressClaims(ToolNode& node) {
  // Devices in the field answer this exact request (group 0x00EEFF), so it stays as it is.
  uint8_t data[3];
  writePgn(data + kRequestPgnOffset, pgnOf(kPfAddressClaimed, kGlobalAddress));
  return sendNodeFrame(node, FrameSpec{kPriorityDefault, kPfRequest, kGlobalAddress, 3}, data);
}

bool onAddressClaim(ToolNode& node, const CanFrame& frame) {
  if (identifierPduFormat(frame.id) != kPfAddressClaimed) {
    return false;
  }
  const uint8_t source = identifierSource(frame.id);
  for (FlashJob* job : node.jobs) {
    if (job->targetAddress == source) {
      job->targetDetected = true;
      job->keeping.targetNameSeen = true;  // its NAME, for the record
      job->keeping.targetName = nameFromBytes(frame.data);
    }
  }
  // Asked again and again (--wait-for-device), a node claims again: it is named once.
  ClaimsSeen& claims = node.claims;
  bool known = false;
  for (uint8_t i = 0; i < claims.count && node.search.waitUntilMicros != 0; ++i) {
    known = known || claims.sources[i] == source;
  }
  if (!known && claims.count < sizeof claims.sources) {
    claims.sources[claims.count++] = source;
  }
  printClaim(node, frame);
  return true;
}

void printClaim(const ToolNode& node, const CanFrame& frame) {
  char line[kClaimLineMax];
  consoleWrite(node.platform, line, formatClaimLine(frame, line, sizeof line));
}
