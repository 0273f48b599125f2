// A job's identification of its device, when the run asks for it (--identify, or --record):
// the identification Requests before the first Boot Load, their answers taken off the road in
// (answers to global included), and after a successful flash the Software Identification
// asked for again once the device claims its address again, or 2 s after the final exchange
// at the latest. Each outcome goes to standard error, one line, and into the run record. The
// exchange itself is flash/identification.cpp's; the loop calls in here.
#pragma once
#include <cstdint>

#include "can/can_frame.h"

struct FlashJob;

// After the final exchange: the Software Identification asked for by then at the latest.
inline constexpr uint64_t kAskAgainMicros = 2000000;

// Whether the run asks the device who it is.
bool identificationWanted(const FlashJob& job);
// The target is found, programming about to start: asks for the identification groups when
// the run wants them. True when it did; programming then waits for stepIdentification.
bool beginIdentification(FlashJob& job, uint64_t nowMicros);
// One step of the loop while the device is asked before the flash: the exchange's timers. True
// while it goes on; false once it is over (its lines given), for programming to start.
bool stepIdentification(FlashJob& job, uint64_t nowMicros);
// The road in hands every frame here first: true when it was the identification's (logged and
// answered). After the flash, while asking again, every frame is: the run is over for the rest;
// the target's claim read with the successful run's last frames counts as its claim again.
bool takeIdentificationFrame(FlashJob& job, const CanFrame& frame, uint64_t nowMicros);

// After the job's exchange (once the loop is over, or in a plan as soon as this job is done
// while others run): true when the run flashed the device, succeeded and asks who it is;
// then the loop goes on with stepAfterFlash until it returns false.
bool startAfterFlash(FlashJob& job, uint64_t nowMicros);
// One step of asking again after the flash: the Request once the device claimed again or
// at the latest kAskAgainMicros after the final exchange, then the exchange's timers. True
// while it goes on.
bool stepAfterFlash(FlashJob& job, uint64_t nowMicros);
// The run is over: an exchange still going is ended (a stop), its line given.
void endIdentification(FlashJob& job);
