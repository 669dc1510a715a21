#pragma once

// A prompt turn on an ACP worker and its cancellation; members of `AcpWorker` (acp_worker.h)
// defined in acp_prompt.cpp. Also the assistant text a cancelled turn keeps.

#include <string>
#include <string_view>

#include "engine/acp_worker.h"

namespace kavrel::daemon {

// A cancelled turn's in-flight text without the worker's trailing "Error: Operation aborted";
// any other text, or any other stop reason, unchanged.
std::string committed_assistant_text(std::string_view in_flight, std::string_view stop_reason);

}  // namespace kavrel::daemon
