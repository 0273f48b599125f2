// The sessions' views of one shared adapter: opening and closing it once for all of them,
// and handing each frame read to the session of its sender.
#include "flash/session_router.h"

#include <cstdio>

#include "can/j1939.h"

namespace {

RoutedSession& sessionOf(void* context) { return *static_cast<RoutedSession*>(context); }

void enqueue(RoutedSession& session, const CanFrame& frame) {
  if (session.received.size() >= kRoutedQueueFrames) {
    session.dropped += 1;
    return;
  }
  session.received.push_back(frame);
}

// The session whose device sent the frame; null for a frame of any other node.
RoutedSession* ownerOf(SessionRouter& router, const CanFrame& frame) {
  if ((frame.msgType & kMsgTypeExtended) == 0) {
    return nullptr;  // an 11-bit identifier names no J1939 source
  }
  const uint8_t source = identifierSource(frame.id);
  for (RoutedSession& session : router.sessions) {
    if (session.sender == source) {
      return &session;
    }
  }
  return nullptr;
}

void route(SessionRouter& router, const CanFrame& frame) {
  if (RoutedSession* owner = ownerOf(router, frame)) {
    if (owner->open) {
      enqueue(*owner, frame);
    } else {
      owner->droppedWhileClosed += 1;  // nobody listens for that device now
    }
    return;
  }
  for (RoutedSession& session : router.sessions) {
    if (session.open) {
      enqueue(session, frame);
    }
  }
}

AdapterStatus viewInitialize(void* context, uint16_t channel, uint16_t bitRate,
                             uint8_t hardwareType, uint32_t ioPort, uint16_t interrupt) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (session.open) {
    return kAdapterOk;
  }
  if (router.openSessions == 0) {
    const AdapterStatus status =
        adapterInitialize(router.shared, channel, bitRate, hardwareType, ioPort, interrupt);
    if (status != kAdapterOk) {
      return status;
    }
    router.bitRate = bitRate;
  } else if (bitRate != router.bitRate) {
    // One bus has one bit rate: joining it at another would be wrong for every node on it.
    return kRouterBitRateDiffers;
  }
  router.openSessions += 1;
  session.open = true;
  return kAdapterOk;
}

AdapterStatus viewRelease(void* context, uint16_t channel) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (session.open) {
    session.open = false;
    session.received.clear();
    router.openSessions -= 1;
  }
  // Released, opened or not, once no session holds it: as a run without the router does.
  return router.openSessions == 0 ? adapterRelease(router.shared, channel) : kAdapterOk;
}

AdapterStatus viewChannelCall(void* context, uint16_t channel) {
  return adapterChannelCall(sessionOf(context).router->shared, channel);
}

AdapterStatus viewRead(void* context, uint16_t channel, CanFrame* frame, void*) {
  RoutedSession& session = sessionOf(context);
  if (!session.open) {
    return kRouterSessionClosed;
  }
  if (session.received.empty()) {
    routerPump(*session.router, channel);
  }
  if (session.received.empty()) {
    return kRouterNothingToRead;
  }
  *frame = session.received.front();
  session.received.pop_front();
  return kAdapterOk;
}

AdapterStatus viewWrite(void* context, uint16_t channel, CanFrame* frame) {
  RoutedSession& session = sessionOf(context);
  if (!session.open) {
    return kRouterSessionClosed;
  }
  return adapterWrite(session.router->shared, channel, frame);
}

AdapterStatus viewErrorText(void* context, AdapterStatus status, uint16_t language, char* buffer) {
  const char* text = nullptr;
  switch (status) {
    case kRouterNothingToRead: text = "No frame for this session to read."; break;
    case kRouterBitRateDiffers:
      text = "The shared CAN adapter is already open at another bit rate.";
      break;
    case kRouterSessionClosed: text = "This session's view of the CAN adapter is not open."; break;
    default: return adapterErrorText(sessionOf(context).router->shared, status, language, buffer);
  }
  std::snprintf(buffer, kAdapterErrorTextSize, "%s", text);
  return kAdapterOk;
}

// Set only where the shared adapter can wait. For a read it returns once this session has a
// frame, or the shared adapter has one for anybody (the caller's read routes it).
void viewWait(void* context, uint16_t channel, uint32_t timeoutMicros, bool forWrite) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (forWrite) {
    adapterWait(router.shared, channel, timeoutMicros, true);
    return;
  }
  if (!session.open) {
    return;
  }
  if (session.received.empty()) {
    routerPump(router, channel);
  }
  if (session.received.empty()) {
    adapterWait(router.shared, channel, timeoutMicros, false);
  }
}

// Set only where the shared adapter can tell; its queue holds every session's frames.
bool viewTransmitDone(void* context, uint16_t channel) {
  return adapterTransmitDone(sessionOf(context).router->shared, channel);
}

}  // namespace

bool routerAddSession(SessionRouter& router, uint8_t sender, Adapter* view) {
  if (sender >= kNullAddress) {
    return false;
  }
  for (const RoutedSession& session : router.sessions) {
    if (session.sender == sender) {
      return false;
    }
  }
  RoutedSession& session = router.sessions.emplace_back();
  session.router = &router;
  session.sender = sender;
  *view = Adapter{&session,  viewInitialize, viewRelease, viewChannelCall, viewRead,
                  viewWrite, viewErrorText,  nullptr,     nullptr};
  if (router.shared.wait != nullptr) {
    view->wait = viewWait;
  }
  if (router.shared.transmitDone != nullptr) {
    view->transmitDone = viewTransmitDone;
  }
  return true;
}

void routerPump(SessionRouter& router, uint16_t channel) {
  for (size_t n = 0; n < kRoutedQueueFrames; ++n) {
    CanFrame frame{};
    if (adapterRead(router.shared, channel, &frame, nullptr) != kAdapterOk) {
      return;
    }
    route(router, frame);
  }
}
