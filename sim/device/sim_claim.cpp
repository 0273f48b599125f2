// The simulated device's J1939-81 side: it answers the Request for Address Claimed with its
// claim (a Request for an identification group goes to sim_identification.cpp), defends its
// address against another claim, and (as a fault) speaks to the first node that claims before
// that node is done claiming; other-node=ADDR is one more node that claims ADDR.
#include "sim/device/sim_device_internal.h"

namespace simdev {

void onRequest(SimDevice& device, const CanFrame& frame, uint8_t source, uint8_t destination,
               uint64_t now) {
  if (destination != kGlobalAddress && destination != device.options.address) {
    return;
  }
  if (frame.len >= 3 && onIdentificationRequest(device, readPgn(frame.data + kRequestPgnOffset),
                                                source, destination, now)) {
    return;  // which unit it is: sim_identification.cpp
  }
  // Any Request whose group has 0xEE in the middle is taken as one for Address Claimed:
  // tools in the field put other values in the first byte.
  if (frame.len < 3 || pgnPduFormat(readPgn(frame.data + kRequestPgnOffset)) != kPfAddressClaimed) {
    return;
  }
  if (source < kNullAddress) {
    device.toolAddress = source;
  }
  device.answerDue = 0;
  if (arrive(device, SimEvent::Request)) {
    return;
  }
  if (device.options.claim && !device.lostAddress) {
    scheduleClaim(device, now + device.options.claimDelayMicros, device.options.address,
                  device.name);
  }
  if (device.options.otherNodes) {
    scheduleClaim(device, now + device.options.claimDelayMicros + 500, kOtherNodeAddress,
                  kOtherNodeName, true);
  }
  if (device.options.otherNode) {
    scheduleClaim(device, now + device.options.claimDelayMicros + 700,
                  device.options.otherNodeAddress, kOtherNodeName, true);
  }
}

void onAddressClaimed(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  if (device.options.otherNode && source == device.options.otherNodeAddress &&
      !device.otherNodeDefended) {
    // other-node=ADDR holds its address: a claim of it by anybody else is answered with its
    // own claim (its NAME settles the contention, as J1939-81 has it).
    device.otherNodeDefended = true;
    scheduleClaim(device, now + device.options.claimDelayMicros, source, kOtherNodeName, true);
  }
  if (source == device.options.address && !device.lostAddress) {
    uint64_t theirs = 0;
    for (int i = 0; i < 8; ++i) {
      theirs |= static_cast<uint64_t>(frame.data[i]) << (8 * i);
    }
    addViolation(device, "another node claimed the device's address 0x%02X", source);
    if (device.name < theirs) {
      scheduleClaim(device, now + device.options.claimDelayMicros, device.options.address,
                    device.name);
    } else {
      // Lost the contention: say so from the null address and fall quiet.
      scheduleClaim(device, now + device.options.claimDelayMicros, kNullAddress, device.name);
      device.lostAddress = true;
    }
    return;
  }
  if (device.options.earlyResponse != SimEarlyResponse::None && !device.earlySent &&
      source < kNullAddress) {
    device.earlySent = true;
    device.toolAddress = source;
    const uint64_t due = answerTime(device, now);
    switch (device.options.earlyResponse) {
      case SimEarlyResponse::Proceed:
        scheduleDm15(device, due, MemStatus::Proceed, 0, kNoSeed);
        break;
      case SimEarlyResponse::Seed:
        // As if a Boot Load had been asked for: the tool's keyed answer is checked as such.
        device.op = Operation{};
        device.op.kind = OpKind::Boot;
        device.op.stage = OpStage::AwaitingKey;
        device.op.command = MemCommand::BootLoad;
        device.op.pointer = device.options.bootLoaderPointer;
        device.op.seed = takeSeed(device);
        device.op.serial = ++device.opSerial;
        scheduleDm15(device, due, MemStatus::Proceed, 0, device.op.seed);
        break;
      case SimEarlyResponse::Busy: scheduleDm15(device, due, MemStatus::Busy, 0, kNoSeed); break;
      case SimEarlyResponse::Completed:
        scheduleDm15(device, due, MemStatus::OperationCompleted, 0, kNoSeed);
        break;
      case SimEarlyResponse::Failed:
        // The tool may close what failed, as after any Operation Failed.
        device.op = Operation{};
        device.op.serial = ++device.opSerial;
        failOperation(device, due);
        break;
      case SimEarlyResponse::None: break;
    }
  }
}

}  // namespace simdev
