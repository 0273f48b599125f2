// Several tool nodes on one adapter: each session gets an Adapter of its own whose writes go
// straight to the shared one and whose reads hold only what concerns it: the frames of its
// own device, and those of every other node. A node sees nothing but its Adapter. (One node
// runs several jobs without it: the node's road in hands each frame to its sender's job.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "can/adapter.h"

// Frames a session may have waiting to be read; further ones are dropped and counted, as a
// receive queue overruns when its reader stops reading.
inline constexpr size_t kRoutedQueueFrames = 1024;

// The router's own statuses (the backends' values lie elsewhere).
inline constexpr AdapterStatus kRouterNothingToRead = 0xE0000001u;
inline constexpr AdapterStatus kRouterBitRateDiffers = 0xE0000002u;  // opened at another rate
inline constexpr AdapterStatus kRouterSessionClosed = 0xE0000003u;   // read or write unopened

struct SessionRouter;

// A frame routed to a session, with the receive time the shared adapter gave it.
struct RoutedFrame {
  CanFrame frame;
  ReceiveTime time;
};

// One session's side of the router; its view's context points here.
struct RoutedSession {
  SessionRouter* router = nullptr;
  uint8_t sender = 0;                // the device whose frames are this session's alone
  bool open = false;                 // initialized through its view and not released since
  std::deque<RoutedFrame> received;  // routed to this session and not yet read
  uint64_t dropped = 0;              // frames lost because `received` was full
  uint64_t droppedWhileClosed = 0;   // frames of its device that came while it was closed
};

// The shared adapter and its sessions. One thread drives every session (their loops take
// turns), so nothing here is locked.
struct SessionRouter {
  Adapter shared{};
  // A deque: a session stays where it is while more are added, so its view's context holds.
  std::deque<RoutedSession> sessions;
  uint32_t openSessions = 0;   // the shared adapter is open while this is above 0
  uint32_t kbitPerSecond = 0;  // the bit rate the shared adapter was opened at
};

// Adds a session for the device at `sender` and fills *view with its adapter (set `shared`
// first: a view can wait only where the shared adapter can). False, and nothing added, for an
// address that is no node's (the null and global addresses) or one that another session
// already has: a J1939 transport carries one session per pair of addresses. The views open
// the shared adapter with the first session and release it with the last; a later session
// must ask for the same bit rate.
bool routerAddSession(SessionRouter& router, uint8_t sender, Adapter* view);

// Reads what the shared adapter holds (at most kRoutedQueueFrames frames) into the sessions'
// queues: a frame from a session's device to that session alone (dropped while it is closed),
// any other frame, and one without a J1939 source (an 11-bit identifier), to every open
// session, each with its receive time. A view's read and wait do this themselves.
void routerPump(SessionRouter& router);
