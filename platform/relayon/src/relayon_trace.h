/*
 * Relayon's internal trace: one line per notable event (request started, failed,
 * cancelled). Silent unless a sink is installed; tests install one to check what is said.
 * Traces carry the host, port, path and query of a request, never its credentials.
 */
#pragma once

namespace relayon {

using TraceSink = void (*)(const char* text);

// Installs `sink` (null: silent) and returns the previous one.
TraceSink setTraceSink(TraceSink sink);

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace relayon
