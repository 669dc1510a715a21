#pragma once

// Opening a session on an ACP worker and keeping the worker's permission mode in step with
// the session's; both are members of `AcpWorker` (acp_worker.h), defined in acp_session.cpp.

#include "engine/acp/acp_worker.h"
