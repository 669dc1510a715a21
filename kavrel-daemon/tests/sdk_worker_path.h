#pragma once

// Where the SDK worker of the tests lives (tests/sdk_worker, a real ACP agent on the public
// SDK), and whether scripts/setup.sh has installed its npm packages.

#include <filesystem>
#include <string>

namespace kavrel::daemon::testing {

inline const std::filesystem::path kSdkWorker = KAVREL_SDK_WORKER;

inline bool sdk_installed() {
    return std::filesystem::exists(kSdkWorker.parent_path() / "node_modules" /
                                   "@agentclientprotocol" / "sdk" / "package.json");
}

inline std::string sdk_missing_message() {
    return "the ACP SDK is not installed in " + kSdkWorker.parent_path().string() +
           "/node_modules; scripts/setup.sh installs it";
}

}  // namespace kavrel::daemon::testing
