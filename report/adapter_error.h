// The framed text shown when the adapter cannot be opened: a rule, the adapter's own text
// for the status (or ours when it has none), the rule again.
#pragma once
#include "can/adapter.h"
#include "platform/platform.h"

// Fills buffer (kAdapterErrorTextSize bytes) with the adapter's text, or the fallback.
void describeAdapterStatus(const Adapter& adapter, AdapterStatus status, char* buffer);
void showAdapterError(const Platform& console, const Adapter& adapter, AdapterStatus status);
