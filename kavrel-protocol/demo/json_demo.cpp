// Reads JSON-RPC request lines and prints the daemon-side reply each would get from the codec
// alone: the echoed id with the parsed params, or the exact -32700 error.

#include <iostream>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "rpc/rpc.h"

using namespace kavrel;

int main(int argc, char** argv) {
    std::vector<std::string> lines;
    for (int i = 1; i < argc; ++i) lines.emplace_back(argv[i]);
    if (lines.empty()) {
        lines = {
            R"({"jsonrpc":"2.0","id":1,"method":"kavrel/session/prompt","params":{"session_id":"s1","text":"hello \"agent\""}})",
            R"(["2.0",7,"kavrel/daemon/status"])",
            R"({"jsonrpc":"2.0","method":"kavrel/daemon/status"})",
            R"({"jsonrpc":"2.0","id":2,"method":"x"} trailing)",
        };
    }
    for (const auto& line : lines) {
        std::cout << "> " << line << "\n";
        std::string out;
        auto request = rpc::RpcRequest::parse_text(line);
        if (!request) {
            rpc::rpc_error_response(json::Value(), rpc::parse_error(request.error().text()))
                .serialize_text(out);
        } else {
            json::Object result;
            result.insert("method", json::Value(request->method));
            result.insert("params", request->params);
            rpc::rpc_success_response(request->id, json::Value(std::move(result)))
                .serialize_text(out);
        }
        std::cout << "< " << out << "\n";
    }
    return 0;
}
