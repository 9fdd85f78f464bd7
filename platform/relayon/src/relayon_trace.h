/*
 * Relayon's internal trace: one line per notable event (request started, failed,
 * cancelled, timed out). Silent unless a sink is installed; tests install one to check
 * what is said. Also the body queue's high-water mark, for tests.
 * Traces carry the host, port, path and query of a request, never its credentials.
 */
#pragma once

#include <cstddef>

namespace relayon {

using TraceSink = void (*)(const char* text);

// Installs `sink` (null: silent) and returns the previous one.
TraceSink setTraceSink(TraceSink sink);

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The most bytes any transfer's body queue has held allocated since the last reset, so
// tests can check that reading a long body keeps the queue bounded.
std::size_t queuePeak();
void resetQueuePeak();

}  // namespace relayon
