// libFuzzer target: the command line, options and arguments alike. The input is split into
// arguments at NUL bytes. Checked besides what the sanitizers catch: a line that is accepted
// holds only values the run can take (a bit rate of the table, addresses 1 to 253, a path
// shorter than 1000 bytes, a wait limit within its range, --identify asked for exactly when
// the line holds it among its options; with --plan, no target or image, which the plan
// gives), and every refusal has an exit status of the table and a message.
// A --plan line is a run here: its plan file is read by the run (a --dry-run of it may then
// end with 0 before any adapter), never by the command line. So is a --scan line: it names no
// target (the run's is the global address, every node) and no image, and its run ends with 0
// when a node answered or 3 when none did, never in the command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "can/bit_rate.h"
#include "can/j1939.h"
#include "sim/bus/virtual_bus.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "options_fuzz: %s\n", what);
  std::abort();
}

// Whether "--identify" stands among the options (before a "--" that ends them).
bool asksToIdentify(const std::vector<std::string>& words) {
  for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    if (words[i] == "--identify") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tavrin"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());

  VirtualBus bus;
  VirtualPlatform vp;
  vp.bus = &bus;
  const Platform console = virtualPlatform(vp);
  LaunchOptions launch{};
  const CommandLineResult read =
      readCommandLine(console, static_cast<int>(argv.size()), argv.data(), launch);
  if (read.run) {
    if (read.status != kExitOk) fail("runs with a failure status");
    if (bitRateForCode(static_cast<uint16_t>(launch.bitRateCode)) == nullptr) fail("bit rate");
    const bool plan = !launch.settings.planPath.empty();
    if (plan && (launch.targetAddress != 0 || launch.imagePath[0] != '\0')) fail("plan target");
    if (plan && !launch.settings.readPath.empty()) fail("plan with --read");
    const JobSettings& settings = launch.settings;
    const bool scan = settings.scan;
    if (scan && (launch.targetAddress != kGlobalAddress || launch.imagePath[0] != '\0')) {
      fail("scan target");
    }
    if (scan && (plan || !settings.readPath.empty() || settings.verify != VerifyMode::None ||
                 settings.dryRun || settings.image.crop || settings.image.fillGaps ||
                 settings.image.formatForced || !settings.expectSha256.empty())) {
      fail("scan with an option about a device's image or memory");
    }
    if (!plan && !scan && (launch.targetAddress < 1 || launch.targetAddress > 253)) {
      fail("target address");
    }
    if (launch.toolAddress < 1 || launch.toolAddress > 253) fail("tool address");
    if (std::strlen(launch.imagePath) >= sizeof launch.imagePath) fail("path");
    if (launch.settings.waitLimitSeconds > 86400) fail("wait limit");
    if (launch.settings.identify != asksToIdentify(words)) fail("--identify");
    if (!vp.console.empty() || !vp.errors.empty()) fail("text on an accepted line");
  } else {
    switch (read.status) {
      case kExitOk:
        // --help, --version, or --list-interfaces (whose list ends with the simulated device).
        if (vp.console.rfind("Usage:", 0) != 0 && vp.console.rfind("tavrin ", 0) != 0 &&
            vp.console.find("sim ") == std::string::npos) {
          fail("exit 0 without --help, --version or --list-interfaces");
        }
        break;
      case kExitUsage:
      case kExitTargetAddress:
      case kExitToolAddress:
      case kExitPathTooLong: break;
      default: fail("exit status outside the table");
    }
    if (vp.console.empty() && vp.errors.empty()) fail("refused without a word");
  }
  return 0;
}
