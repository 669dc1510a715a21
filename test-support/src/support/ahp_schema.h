#pragma once

// The agent host protocol's public reference files, read where they lie at test time: its JSON
// Schema, against which tests check the documents an IDE client would see, and its reducer
// vectors.
//
// Checking runs the npm validator of test-support/ahp-schema (installed by scripts/setup.sh)
// once for a whole batch of documents, so a table of cases costs one process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::testing {

// The folder holding ahp-schema.json and reducer-cases/.
std::filesystem::path ahp_reference_dir();

struct AhpDocument {
    std::string def;   // a definition of the schema: "StateAction", "ChatState" ...
    std::string json;  // the document's JSON text
};

// The schema's complaints about each document, in order; an empty text for a valid one.
std::vector<std::string> validate_ahp(const std::vector<AhpDocument>& documents);

// Gathers documents while a test runs and checks them all in one go; each invalid one is a
// test failure naming its label.
class AhpSchemaChecks {
  public:
    // The label names the document in a failure; by default the running test.
    void add(std::string def, std::string json, std::string label = {});
    // Checks what was added (and forgets it); false when any document was invalid.
    bool expect_valid();
    ~AhpSchemaChecks();

  private:
    std::vector<AhpDocument> documents_;
    std::vector<std::string> labels_;
};

// One batch for the whole test program, checked once after its last test (one validator run);
// an invalid document fails the program there, named by its label.
AhpSchemaChecks& ahp_schema_checks_at_end();

}  // namespace kavrel::testing
