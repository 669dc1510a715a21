#pragma once

// A TOML text that is changed key by key. Each change splices only the bytes of the keys it
// names, located through the reader's source positions, so comments, blank lines, order and
// every other key stay byte for byte; the result is parsed again after every change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kavrel::toml_edit {

// One step from the root: a key, or the index of a table in an array of tables.
using Step = std::variant<std::string, std::size_t>;
using Path = std::vector<Step>;

// The values this editor writes.
using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// TOML text of a value. Strings become basic strings with quotes, backslashes and control
// characters escaped, so a written text can never end its string, add a line, a key or a table.
std::string render_value(const Value& value);
// A bare key when the key allows it, a basic string otherwise.
std::string render_key(std::string_view key);

// Errors are plain texts: the reader's message with its position for text that is not TOML.
class Document {
  public:
    static Result<Document> parse(std::string text);

    const std::string& text() const { return text_; }
    // "\r\n" when the first line of the text ends so, "\n" otherwise; added lines use it.
    std::string_view line_ending() const { return crlf_ ? "\r\n" : "\n"; }

    // Whether `path` names a table: under a header, inline, made of dotted keys or implied by a
    // sub-table.
    bool is_table(const Path& path) const;

    // Sets `key` of the table at `table` (which must exist) to `value`. A key that holds a value
    // keeps its place and its comment; a key that holds a table is removed first; a missing key
    // is added after the table's last key.
    Result<void> set(const Path& table, std::string_view key, const Value& value);

    // Removes `key` of the table at `table` in all the places that define it. Nothing to remove
    // is not an error. The table itself stays, even when it is left empty.
    Result<void> remove(const Path& table, std::string_view key);

    // Makes the top-level `key` a table: one that exists is kept as it is, a value of another
    // kind is removed, and a new table is added at the end of the text.
    Result<void> ensure_table(std::string_view key);

    // The tables of the top-level array of tables `key`, each as a text of its own with its
    // header, its comments and its sub-tables; empty when `key` is not an array of tables.
    std::vector<std::string> table_array_elements(std::string_view key) const;

    // Replaces whatever the top-level `key` holds by an array of tables made of `elements`
    // (texts as `table_array_elements` gives them, or new ones). The tables take the place of
    // the old array of tables, or go to the end of the text.
    Result<void> replace_with_table_array(std::string_view key,
                                          const std::vector<std::string>& elements);

  private:
    explicit Document(std::string text);
    Result<void> commit(std::string text);

    std::string text_;
    bool crlf_ = false;
};

}  // namespace kavrel::toml_edit
