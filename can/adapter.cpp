// Thin calls through the adapter table, so callers read like the library's own API.
#include "can/adapter.h"

AdapterStatus adapterInitialize(const Adapter& adapter, uint16_t channel, uint16_t bitRate,
                                uint8_t hardwareType, uint32_t ioPort, uint16_t interrupt) {
  return adapter.initialize(adapter.context, channel, bitRate, hardwareType, ioPort, interrupt);
}

AdapterStatus adapterRelease(const Adapter& adapter, uint16_t channel) {
  return adapter.release(adapter.context, channel);
}

AdapterStatus adapterChannelCall(const Adapter& adapter, uint16_t channel) {
  return adapter.channelCall(adapter.context, channel);
}

AdapterStatus adapterRead(const Adapter& adapter, uint16_t channel, CanFrame* frame,
                          void* timestamp) {
  return adapter.read(adapter.context, channel, frame, timestamp);
}

AdapterStatus adapterWrite(const Adapter& adapter, uint16_t channel, CanFrame* frame) {
  return adapter.write(adapter.context, channel, frame);
}

AdapterStatus adapterErrorText(const Adapter& adapter, AdapterStatus status, uint16_t language,
                               char* buffer) {
  return adapter.errorText(adapter.context, status, language, buffer);
}

bool adapterTransmitDone(const Adapter& adapter, uint16_t channel) {
  return adapter.transmitDone == nullptr || adapter.transmitDone(adapter.context, channel);
}

bool adapterWait(const Adapter& adapter, uint16_t channel, uint32_t timeoutMicros, bool forWrite) {
  if (adapter.wait == nullptr) {
    return false;
  }
  adapter.wait(adapter.context, channel, timeoutMicros, forWrite);
  return true;
}
