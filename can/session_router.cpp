// The sessions' views of one shared adapter: opening and closing it once for all of them,
// and handing each frame read to the session of its sender.
#include "can/session_router.h"

#include <cstdio>

#include "can/j1939.h"

namespace {

RoutedSession& sessionOf(void* context) { return *static_cast<RoutedSession*>(context); }

void enqueue(RoutedSession& session, const RoutedFrame& routed) {
  if (session.received.size() >= kRoutedQueueFrames) {
    session.dropped += 1;
    return;
  }
  session.received.push_back(routed);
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

void route(SessionRouter& router, const RoutedFrame& routed) {
  if (RoutedSession* owner = ownerOf(router, routed.frame)) {
    if (owner->open) {
      enqueue(*owner, routed);
    } else {
      owner->droppedWhileClosed += 1;  // nobody listens for that device now
    }
    return;
  }
  for (RoutedSession& session : router.sessions) {
    if (session.open) {
      enqueue(session, routed);
    }
  }
}

AdapterStatus viewInitialize(void* context, uint32_t kbitPerSecond) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (session.open) {
    return kAdapterOk;
  }
  if (router.openSessions == 0) {
    const AdapterStatus status = adapterInitialize(router.shared, kbitPerSecond);
    if (status != kAdapterOk) {
      return status;
    }
    router.kbitPerSecond = kbitPerSecond;
  } else if (kbitPerSecond != router.kbitPerSecond) {
    // One bus has one bit rate: joining it at another would be wrong for every node on it.
    return kRouterBitRateDiffers;
  }
  router.openSessions += 1;
  session.open = true;
  return kAdapterOk;
}

AdapterStatus viewRelease(void* context) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (session.open) {
    session.open = false;
    session.received.clear();
    router.openSessions -= 1;
  }
  // Released, opened or not, once no session holds it: as a run without the router does.
  return router.openSessions == 0 ? adapterRelease(router.shared) : kAdapterOk;
}

AdapterStatus viewRead(void* context, CanFrame* frame, ReceiveTime* time) {
  RoutedSession& session = sessionOf(context);
  if (!session.open) {
    return kRouterSessionClosed;
  }
  if (session.received.empty()) {
    routerPump(*session.router);
  }
  if (session.received.empty()) {
    return kRouterNothingToRead;
  }
  *frame = session.received.front().frame;
  *time = session.received.front().time;
  session.received.pop_front();
  return kAdapterOk;
}

AdapterStatus viewWrite(void* context, const CanFrame& frame) {
  RoutedSession& session = sessionOf(context);
  if (!session.open) {
    return kRouterSessionClosed;
  }
  return adapterWrite(session.router->shared, frame);
}

AdapterStatus viewErrorText(void* context, AdapterStatus status, char* buffer) {
  const char* text = nullptr;
  switch (status) {
    case kRouterNothingToRead: text = "No frame for this session to read."; break;
    case kRouterBitRateDiffers:
      text = "The shared CAN adapter is already open at another bit rate.";
      break;
    case kRouterSessionClosed: text = "This session's view of the CAN adapter is not open."; break;
    default: return adapterErrorText(sessionOf(context).router->shared, status, buffer);
  }
  std::snprintf(buffer, kAdapterErrorTextSize, "%s", text);
  return kAdapterOk;
}

// Set only where the shared adapter can wait. For a read it returns once this session has a
// frame, or the shared adapter has one for anybody (the caller's read routes it).
void viewWait(void* context, uint32_t timeoutMicros, bool forWrite) {
  RoutedSession& session = sessionOf(context);
  SessionRouter& router = *session.router;
  if (forWrite) {
    adapterWait(router.shared, timeoutMicros, true);
    return;
  }
  if (!session.open) {
    return;
  }
  if (session.received.empty()) {
    routerPump(router);
  }
  if (session.received.empty()) {
    adapterWait(router.shared, timeoutMicros, false);
  }
}

// Set only where the shared adapter can tell; its queue holds every session's frames.
bool viewTransmitDone(void* context) {
  return adapterTransmitDone(sessionOf(context).router->shared);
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
  *view = Adapter{&session,  viewInitialize, viewRelease, viewRead,
                  viewWrite, viewErrorText,  nullptr,     nullptr};
  if (router.shared.wait != nullptr) {
    view->wait = viewWait;
  }
  if (router.shared.transmitDone != nullptr) {
    view->transmitDone = viewTransmitDone;
  }
  return true;
}

void routerPump(SessionRouter& router) {
  for (size_t n = 0; n < kRoutedQueueFrames; ++n) {
    RoutedFrame routed{};
    if (adapterRead(router.shared, &routed.frame, &routed.time) != kAdapterOk) {
      return;
    }
    route(router, routed);
  }
}
