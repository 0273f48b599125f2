// The one road in: the main loop's drain of the adapter's receive queue, which keeps the
// frames the target addressed to the tool, logs them and hands them to the state machine.
#pragma once

struct FlashJob;

// Empties the receive queue: every frame from the target to the tool gets its log line, and
// the DM15, TP.CM, TP.DT and DM16 frames go on to their handlers.
void drainReceived(FlashJob& job);
