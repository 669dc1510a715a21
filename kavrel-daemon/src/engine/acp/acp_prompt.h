#pragma once

// A prompt turn on an ACP worker and its cancellation; members of `AcpWorker` (acp_worker.h)
// defined in acp_prompt.cpp.

#include "engine/acp/acp_worker.h"
