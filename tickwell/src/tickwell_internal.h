/*
 * Library-internal views of Tickwell's process-wide state, for its own tests.
 */
#pragma once

#include <cstdint>

class CTickwell;

namespace tickwell {

// Holders of the process-wide object (0 when there is none).
int32_t holderCount();
// The process-wide object, or null.
CTickwell* currentObject();

}  // namespace tickwell
