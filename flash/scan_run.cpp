// The scan's run: the lead job on the loop of flash/run_job.cpp, then a job per node heard
// that asks it which unit it is (flash/identify_run.h), then the scan's own end (the table, the
// records) in place of a job's outcome.
#include "flash/scan_run.h"

#include <memory>
#include <string>
#include <vector>

#include "can/j1939.h"
#include "flash/identify_run.h"
#include "flash/run_job.h"
#include "flash/run_keeping.h"
#include "report/console.h"
#include "report/scan_table.h"

namespace {

// Nodes asked at once, one job each: a job holds a whole image buffer.
constexpr size_t kAskedAtOnce = 16;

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

// The jobs that ask nodes[first...] (at most kAskedAtOnce) which unit each is, begun: the
// lead's settings, the node as the target, found and started. 254 (a node that could not
// claim an address) cannot be asked.
std::vector<std::unique_ptr<FlashJob>> askingJobs(ToolNode& node, const FlashJob& lead,
                                                  const std::vector<ScanNode>& nodes,
                                                  size_t first) {
  std::vector<std::unique_ptr<FlashJob>> jobs;
  for (size_t i = first; i < nodes.size() && i < first + kAskedAtOnce; ++i) {
    if (nodes[i].address >= kNullAddress) {
      continue;
    }
    auto job = std::make_unique<FlashJob>(node);
    job->settings = lead.settings;
    job->settings.identify = true;
    job->targetAddress = nodes[i].address;
    job->targetDetected = true;
    job->started = true;
    resetJob(*job);
    beginIdentification(*job, node.now);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Each node heard is asked which unit it is, kAskedAtOnce side by side on the node's loop,
// each job ending once its identification has; what each said goes into `nodes`. A stop
// leaves the rest unasked. The node's jobs are the lead's again after.
void identifyNodes(ToolNode& node, FlashJob& lead, std::vector<ScanNode>& nodes) {
  for (size_t first = 0; first < nodes.size() && !node.stopped; first += kAskedAtOnce) {
    std::vector<std::unique_ptr<FlashJob>> jobs = askingJobs(node, lead, nodes, first);
    node.jobs.clear();
    for (const auto& job : jobs) {
      node.jobs.push_back(job.get());
    }
    node.phase = NodePhase::Exchanging;
    while (nodeRunning(node)) {
      runLoopIteration(node);
    }
    for (const auto& job : jobs) {
      endIdentification(*job);  // a stop's: the transfer still open aborted
      for (ScanNode& heard : nodes) {
        if (heard.address == job->targetAddress) {
          heard.identity = job->identification.identity;
        }
      }
    }
  }
  node.jobs = {&lead};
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
    // Built by appending: GCC 12 at -O3 takes "\n" + string for an overlapping copy.
    std::string table = "\n";
    table += formatScanTable(nodes);
    table += "\n";
    consoleWrite(platform, table.c_str());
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
// table of `nodes` (or why there is none), the records, the logs closed, the pause.
int endScan(ToolNode& node, FlashJob& lead, const std::vector<ScanNode>& nodes) {
  const Platform& platform = node.platform;
  waitForNodeQueue(node);
  const bool stopped = lead.outcome == JobOutcome::Interrupted || node.stopped ||
                       platform.stopRequested(platform.context);
  platform.watchStop(platform.context, false);
  node.watchingStop = false;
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
  std::vector<ScanNode> nodes = nodesHeard(node);
  if (lead->outcome == JobOutcome::NotDetected) {  // the search ran its whole window
    identifyNodes(node, *lead, nodes);
  }
  return endScan(node, *lead, nodes);
}
