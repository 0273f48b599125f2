// Thin calls through the adapter table, so callers read like one library's API.
#include "can/adapter.h"

// Forwards each call to the backend's function pointer with its own context, and fills in for what
// a backend or caller may leave out: a null time, transmitDone or wait.
AdapterStatus adapterInitialize(const Adapter& adapter, uint32_t kbitPerSecond) {
  return adapter.initialize(adapter.context, kbitPerSecond);
}

AdapterStatus adapterRelease(const Adapter& adapter) { return adapter.release(adapter.context); }

AdapterStatus adapterRead(const Adapter& adapter, CanFrame* frame, ReceiveTime* time) {
  ReceiveTime unused;
  // The backend is always handed a valid time to write to, even when the caller passed null.
  ReceiveTime& received = time != nullptr ? *time : unused;
  received = ReceiveTime{};  // a backend that gives no time leaves it so
  return adapter.read(adapter.context, frame, &received);
}

AdapterStatus adapterWrite(const Adapter& adapter, const CanFrame& frame) {
  return adapter.write(adapter.context, frame);
}

AdapterStatus adapterErrorText(const Adapter& adapter, AdapterStatus status, char* buffer) {
  return adapter.errorText(adapter.context, status, buffer);
}

bool adapterTransmitDone(const Adapter& adapter) {
  // Without the callback the answer is true, so a caller polling for completion cannot loop
  // forever.
  return adapter.transmitDone == nullptr || adapter.transmitDone(adapter.context);
}

bool adapterWait(const Adapter& adapter, uint32_t timeoutMicros, bool forWrite) {
  if (adapter.wait == nullptr) {
    return false;
  }
  adapter.wait(adapter.context, timeoutMicros, forWrite);
  return true;
}
