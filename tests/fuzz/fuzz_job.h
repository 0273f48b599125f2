// A job on the virtual bus for the fuzz targets that drive one handler at a time: the
// adapter open, tool 0x80 and target 0x20, an image of recognisable bytes, and the check
// every target makes of the frames the tool sent.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "can/j1939.h"
#include "flash/job.h"
#include "tests/support/job_rig.h"

[[noreturn]] inline void fuzzFail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// One for the whole fuzzing process (a job holds half a megabyte of image, which a fresh
// one per input would spend most of the time filling); reset() makes it new again.
struct FuzzJob : JobRig {
  static FuzzJob& fresh() {
    static FuzzJob instance;
    instance.reset();
    return instance;
  }

  void reset() {
    bus.trace.clear();
    bus.toolQueue.clear();
    bus.toolQueueTrace.clear();
    FlashJob& j = *job;
    resetJob(j);
    j.allowedLength = 0;
    j.memoryAddress = 0;
    j.settings = JobSettings{};
    j.account.request = RequestRecord{};
    j.account.end = EndReport{};
  }

  FuzzJob() {
    node.platform.write = [](void*, const char*, size_t) {};
    openJobOnTheBus();
    for (uint32_t i = 0; i < kImageBufferSize; ++i) job->image[i] = static_cast<uint8_t>(i * 7);
  }

  // Every frame the tool sent is a DM14 or a TP.CM (request to send or abort) or a TP.DT,
  // from the tool to the target.
  void checkSent() const {
    for (const BusTraceEntry& e : bus.trace) {
      const CanFrame& f = e.frame;
      if (!e.fromTool) continue;
      if (identifierSource(f.id) != 0x80 || identifierDestination(f.id) != 0x20) {
        fuzzFail("a frame to or from another address");
      }
      const uint8_t format = identifierPduFormat(f.id);
      const bool known = format == kPfMemoryAccessRequest || format == kPfTransportData ||
                         (format == kPfTransportControl &&
                          (f.data[0] == kTpCmRequestToSend || f.data[0] == kTpCmAbort));
      if (!known) fuzzFail("a frame of an unknown kind");
    }
  }
};
