#pragma once

// Requests a client makes of a session's worker next to its turns: steering, side questions,
// the context report and the model and thinking-level settings. Members of `AcpWorker`
// (acp_worker.h) defined in acp_session_ops.cpp.

#include "engine/acp/acp_worker.h"
