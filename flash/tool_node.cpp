// The node's phase names and its start afresh; what the node does with frames is the roads'
// (flash/frame_in.cpp, flash/frame_out.cpp) and the loop's (flash/run_job.cpp).
#include "flash/tool_node.h"

const char* nodePhaseName(NodePhase phase) {
  switch (phase) {
    case NodePhase::Claiming: return "Claiming";
    case NodePhase::Detecting: return "Detecting";
    case NodePhase::Exchanging: return "Exchanging";
    case NodePhase::Done: return "Done";
  }
  return "unknown phase";
}

void resetNodeClaims(ToolNode& node) {
  node.phase = NodePhase::Claiming;
  node.claimsToSend = kClaimsToSend;
  node.claimRequestPending = true;
  node.claims = ClaimsSeen{};
  node.conflict = AddressConflict{};
  node.search = NodeSearch{};
}
