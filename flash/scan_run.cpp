// The scan's run: the lead job on the loop of flash/run_job.cpp, then the scan's own end
// (the table, the records) in place of a job's outcome.
#include "flash/scan_run.h"

#include <memory>
#include <string>
#include <vector>

#include "flash/run_job.h"
#include "flash/run_keeping.h"
#include "report/console.h"
#include "report/scan_table.h"

namespace {

// Every node whose claim the tool read, by address: during the claiming too, before the
// Request (a node that claims at power-up). 254 is a node that could not claim an address.
std::vector<ScanNode> nodesHeard(const ToolNode& node) {
  std::vector<ScanNode> nodes;
  for (unsigned address = 0; address < 256; ++address) {
    if (node.claims.seen[address]) {
      nodes.push_back(ScanNode{static_cast<uint8_t>(address), node.claims.name[address]});
    }
  }
  return nodes;
}

// No node claimed: why, for standard error and the record.
std::string nothingHeard(const FlashJob& lead) {
  const unsigned waited = lead.settings.waitForDeviceSeconds;
  if (waited == 0) {
    return "No address claim came within 100 ms of the Request for Address Claimed.";
  }
  return formatText(
      "No address claim came within %u s of the first Request for Address Claimed "
      "(--wait-for-device, asked once a second).",
      waited);
}

// What the scan ends with, and the message and reason that say so; the table when it found
// nodes.
struct ScanEnd {
  int status = kExitOk;
  std::string reason;  // one line, for standard error and the record; empty after a success
};

ScanEnd judgeScan(const ToolNode& node, const FlashJob& lead, bool stopped,
                  const std::vector<ScanNode>& nodes) {
  const Platform& platform = node.platform;
  if (lead.outcome == JobOutcome::AddressTaken) {
    const unsigned tool = node.toolAddress;
    consolePrintf(platform, "\nScan failed: Tool address %u claimed by another node\n\n", tool);
    return ScanEnd{kExitCannotOpen,
                   formatText("Another node (NAME %016llX) claimed the tool's address %u "
                              "(0x%02X): choose another tool address.",
                              static_cast<unsigned long long>(node.conflict.name), tool, tool)};
  }
  if (!nodes.empty()) {
    consoleWrite(platform, ("\n" + formatScanTable(nodes) + "\n").c_str());
  }
  if (stopped) {
    return ScanEnd{kExitInterrupted, "Scan stopped by the operator."};
  }
  if (nodes.empty()) {
    consoleWrite(platform, "\nNo node claimed an address\n\n");
    return ScanEnd{kExitNotDetected, nothingHeard(lead)};
  }
  return ScanEnd{};
}

// The scan's end in place of finishJobs': the frames let out, the stop's watch given up, the
// table (or why there is none), the records, the logs closed, the pause.
int endScan(ToolNode& node, FlashJob& lead) {
  const Platform& platform = node.platform;
  waitForNodeQueue(node);
  const bool stopped =
      lead.outcome == JobOutcome::Interrupted || platform.stopRequested(platform.context);
  platform.watchStop(platform.context, false);
  node.watchingStop = false;
  const std::vector<ScanNode> nodes = nodesHeard(node);
  const ScanEnd end = judgeScan(node, lead, stopped, nodes);
  if (!end.reason.empty()) {
    consoleWriteError(platform, (end.reason + "\n").c_str());
  }
  // Another node on the tool's address makes what was heard no look at the bus.
  const bool listed = lead.outcome != JobOutcome::AddressTaken;
  keepScanRecords(lead, listed ? nodes : std::vector<ScanNode>{}, end.status, end.reason, node.now);
  closeNodeLogs(node);
  if (!stopped) {
    pauseForKey(platform);  // the operator is gone after a stop: no key to wait for
  }
  return end.status;
}

}  // namespace

int runScan(ToolNode& node, const LaunchOptions& options) {
  // A job holds a whole image buffer: too large for the stack.
  auto lead = std::make_unique<FlashJob>(node);
  FlashJob* jobs[] = {lead.get()};
  if (!openJobs(node, jobs, &options, 1)) {
    return nodeExitStatus(node);
  }
  while (nodeRunning(node)) {
    runLoopIteration(node);
  }
  return endScan(node, *lead);
}
