/*
 * Sends a batch of documents through one run of a Node script and reads back one message per
 * document. validate_ahp writes the batch to a temporary file, hands it to the script through the
 * shell and pairs output lines with documents purely by position. AhpSchemaChecks queues documents
 * and labels in two vectors that must stay in step, and expect_valid turns nonempty messages into
 * test failures. A batch still queued is checked by the destructor; for the program-wide instance,
 * gtest's environment teardown does it first.
 */
#include "support/ahp_schema.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "json/value.h"
#include "json/writer.h"
#include "support/temp_dir.h"

namespace kavrel::testing {

namespace {

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::filesystem::path ahp_reference_dir() {
    return KAVREL_AHP_REFERENCE_DIR;
}

std::vector<std::string> validate_ahp(const std::vector<AhpDocument>& documents) {
    if (documents.empty()) return {};
    TempDir dir;
    const std::filesystem::path input = dir.path() / "documents.jsonl";
    {
        // The inner block closes the stream, and so flushes the file, before the command reads it.
        std::ofstream out(input, std::ios::binary);
        for (const auto& d : documents) {
            std::string def;
            json::write_string(def, d.def);
            // The definition is escaped, but the document goes in as raw JSON text, so it has to
            // fit on one line.
            out << "{\"def\":" << def << ",\"doc\":" << d.json << "}\n";
        }
    }
    const std::filesystem::path script =
        std::filesystem::path(KAVREL_AHP_SCHEMA_CHECK_DIR) / "check.mjs";
    // Standard error joins the output so that Node's own messages reach the exception text below.
    std::string command = "node " + quoted(script) + " " +
                          quoted(ahp_reference_dir() / "ahp-schema.json") + " < " + quoted(input) +
                          " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start the schema check");
    std::string text;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    int status = ::pclose(pipe);
    std::vector<std::string> results;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "ok") {
            results.emplace_back();
        } else if (line.starts_with("error\t")) {
            results.push_back(line.substr(6));
        } else {
            // An empty result means valid, so an unrecognised line is kept as a nonempty
            // complaint.
            results.push_back(line.empty() ? "(empty line)" : line);
        }
    }
    // One line too many or too few would shift messages onto the wrong documents, so 2 results for
    // 3 documents throw.
    if (status != 0 || results.size() != documents.size()) {
        throw std::runtime_error("the schema check failed (run scripts/setup.sh?): " + text);
    }
    return results;
}

void AhpSchemaChecks::add(std::string def, std::string json, std::string label) {
    if (label.empty()) {
        // Outside a running test this is null and the label stays empty.
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
            label = std::string(test->test_suite_name()) + "." + test->name();
        }
    }
    documents_.push_back({std::move(def), std::move(json)});
    labels_.push_back(std::move(label));
}

bool AhpSchemaChecks::expect_valid() {
    std::vector<std::string> results = validate_ahp(documents_);
    bool all = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].empty()) continue;
        all = false;
        ADD_FAILURE() << labels_[i] << ": " << documents_[i].def << " " << documents_[i].json
                      << "\n  " << results[i];
    }
    documents_.clear();
    labels_.clear();
    return all;
}

AhpSchemaChecks::~AhpSchemaChecks() {
    if (!documents_.empty()) expect_valid();
}

namespace {

class SchemaChecksAtEnd : public ::testing::Environment {
  public:
    AhpSchemaChecks checks;
    void TearDown() override { checks.expect_valid(); }
};

}  // namespace

AhpSchemaChecks& ahp_schema_checks_at_end() {
    // gtest owns and deletes the environment after its teardown.
    static SchemaChecksAtEnd* environment = [] {
        auto* e = new SchemaChecksAtEnd;
        ::testing::AddGlobalTestEnvironment(e);
        return e;
    }();
    return environment->checks;
}

}  // namespace kavrel::testing
