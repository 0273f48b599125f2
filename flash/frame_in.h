// The one road in: the main loop's drain of the adapter's receive queue, which keeps the
// frames the target addressed to the tool, logs them and hands them to the state machine.
#pragma once

struct FlashJob;

// Empties the receive queue up to the first frame of another kind from the target.
void drainReceived(FlashJob& job);
