/*
 * Edits TOML text by cutting and inserting bytes, so that comments, order and spacing outside the
 * edited place survive. An edit parses the current text, builds a Layout that maps the parsed
 * nodes back to lines and bytes, turns the change into splices and hands the result to commit,
 * which parses it again before storing it. Offsets and layouts hold for one state of the text, so
 * a step that follows a commit must parse afresh. The tree says what a key is; the Layout says
 * where and in which written form it stands.
 */
#include "home/toml_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "home/toml_tree.h"
#include "text/utf8.h"

namespace kavrel::toml_edit {
namespace {

constexpr std::size_t npos = std::string::npos;

bool is_blank_char(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The name has its quotes and escapes resolved, while end counts bytes of the source, so a caller
// can cut out the path exactly as it was written.
struct KeySegment {
    std::string name;
    std::size_t end = 0;  // byte after the segment
};

// A key path (a.b."c d") at `pos` of text the reader has accepted; `pos` ends after the last
// segment.
std::vector<KeySegment> read_key_path(std::string_view text, std::size_t& pos) {
    std::vector<KeySegment> segments;
    for (;;) {
        while (pos < text.size() && is_blank_char(text[pos])) ++pos;
        if (pos >= text.size()) break;
        KeySegment seg;
        if (text[pos] == '"') {
            ++pos;
            while (pos < text.size() && text[pos] != '"') {
                // A plain byte is copied as it is, which also carries multi-byte characters
                // through unchanged.
                if (text[pos] != '\\' || pos + 1 >= text.size()) {
                    seg.name += text[pos++];
                    continue;
                }
                const char e = text[pos + 1];
                pos += 2;
                switch (e) {
                    case 'b':
                        seg.name += '\b';
                        break;
                    case 't':
                        seg.name += '\t';
                        break;
                    case 'n':
                        seg.name += '\n';
                        break;
                    case 'f':
                        seg.name += '\f';
                        break;
                    case 'r':
                        seg.name += '\r';
                        break;
                    case 'e':
                        seg.name += '\x1B';
                        break;
                    case 'u':
                    case 'U': {
                        const std::size_t digits = e == 'u' ? 4 : 8;
                        std::uint32_t cp = 0;
                        std::from_chars(text.data() + pos, text.data() + pos + digits, cp, 16);
                        text::utf8::append_code_point(seg.name, cp);
                        pos += digits;
                        break;
                    }
                    // An escaped quote or backslash stands for itself.
                    default:
                        seg.name += e;
                        break;
                }
            }
            ++pos;
        } else if (text[pos] == '\'') {
            // Between single quotes a backslash is an ordinary character, so the bytes are taken
            // whole.
            const std::size_t close = text.find('\'', pos + 1);
            seg.name = std::string(text.substr(pos + 1, close - pos - 1));
            pos = close + 1;
        } else {
            const std::size_t begin = pos;
            while (pos < text.size() && is_bare_key_char(text[pos])) ++pos;
            seg.name = std::string(text.substr(begin, pos - begin));
        }
        seg.end = pos;
        segments.push_back(std::move(seg));
        // Blanks are passed over only if a dot follows, so pos otherwise stays at the end of the
        // last segment. In a . "b c" = 1 the segments end at bytes 1 and 9.
        std::size_t after = pos;
        while (after < text.size() && is_blank_char(text[after])) ++after;
        if (after < text.size() && text[after] == '.') {
            pos = after + 1;
            continue;
        }
        break;
    }
    return segments;
}

// Tells tables written under [[x]] from a value such as x = [{a = 1}], whose elements are inline.
// An empty array can only have been written as x = [], so it is not a table array.
bool is_table_array(const toml::array& array) {
    if (array.empty()) return false;
    for (const auto& element : array) {
        const auto* table = element.as_table();
        if (!table || table->is_inline()) return false;
    }
    return true;
}

// A node written after "=": anything but a table under a header or of dotted keys, and an
// array of tables.
bool is_written_value(const toml::node& node) {
    if (const auto* table = node.as_table()) return table->is_inline();
    if (const auto* array = node.as_array()) return !is_table_array(*array);
    return true;
}

// A path counts as a prefix of itself, so a search for what lies under a key finds the key too.
// Names and indexes are both compared.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path child(const Path& path, std::string_view key) {
    Path out = path;
    out.emplace_back(std::string(key));
    return out;
}

// An empty path gives the root. A missing key, an index past the end or a step of the wrong kind
// gives null.
const toml::node* node_at(const toml::table& root, const Path& path) {
    const toml::node* node = &root;
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            const auto* table = node->as_table();
            node = table ? table->get(*key) : nullptr;
        } else {
            const auto* array = node->as_array();
            node = array ? array->get(std::get<std::size_t>(step)) : nullptr;
        }
        if (!node) return nullptr;
    }
    return node;
}

// A key and its value written on the lines first_line..last_line, outside inline tables.
struct Pair {
    // The full path from the root, with the steps of the enclosing header included: b.c = 1 under
    // [a] has the path a, b, c.
    Path path;
    std::size_t first_line = 0;
    // Later than first_line for a multi-line string or array.
    std::size_t last_line = 0;
    std::size_t start = 0;  // first byte of the key
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

struct Header {
    std::size_t line = 0;
    // The second [[a]] of a text has the path a, 1, which matches the paths of the pairs in its
    // body.
    Path path;  // array-of-tables indexes resolved
};

// A half-open range: end is the byte after the last one.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Where the keys and tables of a parsed text stand, in bytes and lines (both from 0).
class Layout {
  public:
    // The order matters: offsets need line_starts_ and bom_, collect_pairs marks the continuation
    // lines, and collect_headers relies on those marks. The layout keeps a view of the text, so
    // the text must outlive it and stay unchanged.
    Layout(std::string_view text, const toml::table& root) : text_(text) {
        // A text that ends in a line ending gets one more, empty line: "a\nb\n" has starts 0, 2
        // and 4.
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') line_starts_.push_back(i + 1);
        }
        bom_ = text.substr(0, 3) == "\xEF\xBB\xBF";
        continuation_.assign(line_starts_.size(), false);
        Path path;
        collect_pairs(root, path);
        // The tree is not walked in written order, so the pairs are sorted by position afterwards.
        std::sort(pairs_.begin(), pairs_.end(),
                  [](const Pair& a, const Pair& b) { return a.start < b.start; });
        collect_headers();
    }

    std::size_t line_count() const { return line_starts_.size(); }
    // A line past the last one starts at the end of the text, so callers may ask for line + 1
    // without a check.
    std::size_t line_start(std::size_t line) const {
        return line < line_starts_.size() ? line_starts_[line] : text_.size();
    }
    std::size_t line_of(std::size_t offset) const {
        auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
        return static_cast<std::size_t>(it - line_starts_.begin()) - 1;
    }

    // Source positions count lines and columns from 1, and columns in characters, so each
    // character's byte length is added up. With é = 1 the value stands at column 5, and the four
    // characters before it take 2 + 1 + 1 + 1 bytes, which gives offset 5.
    std::size_t offset(const toml::source_position& pos) const {
        if (pos.line == 0) return 0;
        const std::size_t line = pos.line - 1;
        std::size_t at = line_start(line);
        // The byte order mark takes no column but does take three bytes of the first line.
        if (line == 0 && bom_) at += 3;
        for (std::size_t col = 1; col < pos.column && at < text_.size(); ++col) {
            at += text::utf8::decode(text_, at).length;
        }
        return std::min(at, text_.size());
    }
    Span span(const toml::node& node) const {
        return {offset(node.source().begin), offset(node.source().end)};
    }

    const std::vector<Pair>& pairs() const { return pairs_; }
    const std::vector<Header>& headers() const { return headers_; }

    const Header* find_header(const Path& path) const {
        for (const Header& h : headers_) {
            if (h.path == path) return &h;
        }
        return nullptr;
    }
    // Index of the header whose body holds `line`, or npos for the root's lines.
    std::size_t region_of(std::size_t line) const {
        // Relies on headers_ being in line order. A header's own line already belongs to its
        // region.
        std::size_t region = npos;
        for (std::size_t i = 0; i < headers_.size() && headers_[i].line <= line; ++i) region = i;
        return region;
    }
    // The line of the next header, or the line count for the last one; the body stops before it.
    std::size_t body_end(std::size_t header) const {
        return header + 1 < headers_.size() ? headers_[header + 1].line : line_count();
    }

    // The first of the comment lines directly above `line` (no blank line between).
    std::size_t attached_comments_start(std::size_t line) const {
        while (line > 0 && !continuation_[line - 1] && is_comment_line(line - 1)) --line;
        // The walk also stops at a line inside a multi-line value, where a leading # is text and
        // not a comment.
        return line;
    }

    // From the comments above a header to the comments above the next header.
    Span section(std::size_t header) const {
        // Comments directly above a header travel with it, so they are left to the next section
        // and not cut with the previous one. A blank line breaks that tie.
        const std::size_t begin = line_start(attached_comments_start(headers_[header].line));
        const std::size_t end = header + 1 < headers_.size()
                                    ? line_start(attached_comments_start(headers_[header + 1].line))
                                    : text_.size();
        return {begin, end};
    }

    // Whole lines with their line ending, so a removal leaves no empty line; a comment at the end
    // of the line goes too.
    Span pair_lines(const Pair& pair) const {
        return {line_start(pair.first_line), line_start(pair.last_line + 1)};
    }

    std::size_t first_key_byte(std::size_t line) const {
        std::size_t at = line_start(line);
        if (line == 0 && bom_) at += 3;
        while (at < text_.size() && is_blank_char(text_[at])) ++at;
        return at;
    }

  private:
    bool is_comment_line(std::size_t line) const {
        std::size_t at = first_key_byte(line);
        return at < text_.size() && text_[at] == '#';
    }

    // Walks down through header tables, dotted tables and table arrays, with path as a stack that
    // is restored on return. An inline table is not entered: it is one value, so it makes one
    // pair.
    void collect_pairs(const toml::table& table, Path& path) {
        for (auto&& [key, node] : table) {
            path.emplace_back(std::string(key.str()));
            if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
                collect_pairs(*sub, path);
            } else if (const auto* array = node.as_array(); array && is_table_array(*array)) {
                for (std::size_t i = 0; i < array->size(); ++i) {
                    // The element's index becomes a step of its own, in the same way as
                    // collect_headers numbers the headers.
                    path.emplace_back(i);
                    collect_pairs(*array->get(i)->as_table(), path);
                    path.pop_back();
                }
            } else {
                Pair pair;
                pair.path = path;
                pair.first_line = key.source().begin.line - 1;
                pair.last_line = node.source().end.line - 1;
                // The start of the line's key rather than of this key's own segment: for a.b = 1
                // it is the byte of a, from which the whole written path can be read again.
                pair.start = first_key_byte(pair.first_line);
                const Span value = span(node);
                pair.value_begin = value.begin;
                pair.value_end = value.end;
                // Marks the later lines of a multi-line value so that they are not read as
                // comments or headers.
                for (std::size_t l = pair.first_line + 1; l <= pair.last_line; ++l) {
                    if (l < continuation_.size()) continuation_[l] = true;
                }
                pairs_.push_back(std::move(pair));
            }
            path.pop_back();
        }
    }

    // Finds the headers by scanning lines and gives each table array element its index. For [[a]],
    // [a.b], [[a]] the paths are a, 0, then a, 0, b, then a, 1: a header below an array belongs to
    // the array's latest element so far.
    void collect_headers() {
        // Elements seen so far for each array. The key is the resolved path, so a nested [[a.b]]
        // starts again at 0 under each new [[a]].
        std::vector<std::pair<Path, std::size_t>> array_counts;
        auto count_of = [&](const Path& p) -> std::size_t* {
            for (auto& [key, n] : array_counts) {
                if (key == p) return &n;
            }
            return nullptr;
        };
        for (std::size_t line = 0; line < line_count(); ++line) {
            // A row of a multi-line array can begin with [ as well and must not pass for a header.
            if (continuation_[line]) continue;
            std::size_t at = first_key_byte(line);
            if (at >= text_.size() || text_[at] != '[') continue;
            const bool array = at + 1 < text_.size() && text_[at + 1] == '[';
            at += array ? 2 : 1;
            const auto segments = read_key_path(text_, at);
            Header header;
            header.line = line;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                header.path.emplace_back(segments[i].name);
                const bool last = i + 1 == segments.size();
                if (!last) {
                    if (const std::size_t* n = count_of(header.path))
                        header.path.emplace_back(*n - 1);
                } else if (array) {
                    std::size_t* n = count_of(header.path);
                    if (!n) {
                        array_counts.emplace_back(header.path, 0);
                        // Taken after the insertion, since growing the vector can move its
                        // elements.
                        n = &array_counts.back().second;
                    }
                    header.path.emplace_back((*n)++);
                }
            }
            headers_.push_back(std::move(header));
        }
    }

    std::string_view text_;
    std::vector<std::size_t> line_starts_;
    std::vector<bool> continuation_;
    std::vector<Pair> pairs_;
    std::vector<Header> headers_;
    bool bom_ = false;
};

// Replaces the bytes begin..end with text. Equal bounds make it an insertion, and an empty text a
// removal.
struct Splice {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// Applies non-overlapping splices; overlapping removals are merged first.
std::string spliced(std::string_view text, std::vector<Splice> splices) {
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::vector<Splice> merged;
    for (Splice& s : splices) {
        // Merges removals only, for example 10..30 and 20..40 into 10..40. A pair's lines often
        // lie within a section that is cut as well; an insertion must not fall inside a removed
        // range.
        if (!merged.empty() && s.begin < merged.back().end && s.text.empty() &&
            merged.back().text.empty()) {
            merged.back().end = std::max(merged.back().end, s.end);
        } else {
            merged.push_back(std::move(s));
        }
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Splice& s : merged) {
        if (s.begin > at) out.append(text.substr(at, s.begin - at));
        out.append(s.text);
        at = std::max(at, s.end);
    }
    // The last splice may end at the end of the text; the limit keeps substr within its range.
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// "a = 1\n" does not end with a blank line and "a = 1\n\n" does. Empty text does not, while a
// single line ending does.
bool ends_with_blank_line(std::string_view text) {
    if (text.empty() || text.back() != '\n') return false;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::size_t nl = text.rfind('\n');
    const std::string_view last = nl == npos ? text : text.substr(nl + 1);
    return std::all_of(last.begin(), last.end(),
                       [](char c) { return is_blank_char(c) || c == '\r'; });
}

// Text that can be placed at the end of `text` so that what follows starts on a fresh line
// after one blank line.
std::string separator_for_append(std::string_view text, std::string_view eol) {
    // With \n as the line ending, "a = 1" needs two of them, "a = 1\n" one and "a = 1\n\n" none.
    // Empty text gets nothing, so a file does not begin with a blank line.
    if (text.empty()) return {};
    std::string out;
    if (text.back() != '\n') out += eol;
    if (!ends_with_blank_line(std::string(text) + out)) out += eol;
    return out;
}

std::string render_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes of multi-byte characters do not compare as below 0x20 and get
        // escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string render_double(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, r.ptr);
    // The shortest form of 3.0 is 3, which TOML would read back as an integer, so .0 is added. A
    // point, an exponent, inf or nan already marks a float.
    if (out.find_first_of(".eni") == npos) out += ".0";
    return out;
}

// Where a table's own keys are written.
enum class TableForm { root, header, dotted, implied, inline_table };

// One key = value of an inline table, as written.
struct InlineEntry {
    std::size_t start = 0;
    std::size_t value_end = 0;
    // Stays npos when no comma follows the value.
    std::size_t comma = npos;
    // The first segment only: a.b = 1 and a.c = 2 are two entries that both belong to the key a.
    std::string first_key;
};

// Dotted keys inside the braces make nested tables in the tree; going down into them gives one
// span for each pair as written. A nested inline table stays one value.
void collect_inline_values(const toml::table& table, const Layout& layout, std::vector<Span>& out) {
    for (auto&& [key, node] : table) {
        if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
            collect_inline_values(*sub, layout, out);
        } else {
            out.push_back(layout.span(node));
        }
    }
}

// Rebuilds the written entries from the value positions: the key is read at the current place,
// then the position jumps to the end of the value, so commas inside values are not seen. { a = 1,
// b = 2 } gives a at 2..7 with its comma at 7, and b at 9..14 without one.
std::vector<InlineEntry> inline_entries(std::string_view text, const toml::table& table,
                                        const Layout& layout) {
    std::vector<Span> values;
    collect_inline_values(table, layout, values);
    std::sort(values.begin(), values.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<InlineEntry> entries;
    std::size_t pos = layout.span(table).begin + 1;
    for (const Span& value : values) {
        InlineEntry entry;
        while (pos < text.size() && is_blank_char(text[pos])) ++pos;
        entry.start = pos;
        std::size_t at = pos;
        const auto segments = read_key_path(text, at);
        if (!segments.empty()) entry.first_key = segments.front().name;
        entry.value_end = value.end;
        pos = value.end;
        while (pos < text.size() && is_blank_char(text[pos])) ++pos;
        if (pos < text.size() && text[pos] == ',') {
            entry.comma = pos;
            ++pos;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Index steps have no written form and are dropped, so a, 0, b gives [a.b]. TOML takes that as the
// latest [[a]] above it, so the text must be placed below the intended element.
std::string header_text(const Path& path) {
    std::string out = "[";
    bool first = true;
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!first) out += '.';
            out += render_key(*key);
            first = false;
        }
    }
    return out + "]";
}

// Bytes from `begin` to the start of the line after `line`, with a line ending added when
// the text ends without one.
Splice insert_after_line(std::string_view text, const Layout& layout, std::size_t line,
                         const std::string& content, std::string_view eol) {
    const std::size_t at = layout.line_start(line + 1);
    std::string piece;
    // An unfinished last line is ended first, otherwise the new content would be joined to it.
    if (at == text.size() && !text.empty() && text.back() != '\n') piece += eol;
    piece += content;
    piece += eol;
    return {at, at, std::move(piece)};
}

}  // namespace

std::string render_key(std::string_view key) {
    // An empty key has no bare form and is written as a pair of quotes.
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) {
        return std::string(key);
    }
    return render_string(key);
}

std::string render_value(const Value& value) {
    struct Visitor {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return render_double(d); }
        std::string operator()(const std::string& s) const { return render_string(s); }
        std::string operator()(const std::vector<std::string>& list) const {
            std::string out = "[";
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                out += render_string(list[i]);
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

Document::Document(std::string text) : text_(std::move(text)) {
    const std::size_t nl = text_.find('\n');
    // The first line ending decides the style for text added later. Text without one, or with a
    // bare \n first, is not treated as CRLF.
    crlf_ = nl != npos && nl > 0 && text_[nl - 1] == '\r';
}

// Only text the reader accepts becomes a Document, which is what lets the helpers above read keys
// without checking their syntax. The tree is dropped here and built again for each edit.
Result<Document> Document::parse(std::string text) {
    if (auto tree = home::parse_toml(text); !tree) return fail(std::move(tree).error());
    return Document(std::move(text));
}

// The gate for the edits below: a result that does not parse is refused and the old text stays in
// place.
Result<void> Document::commit(std::string text) {
    if (auto tree = home::parse_toml(text); !tree) {
        return fail(fmt::format("the edited text is not TOML: {}", tree.error()));
    }
    text_ = std::move(text);
    return {};
}

// Inline, dotted and implied tables count as well, and the empty path is the root table.
bool Document::is_table(const Path& path) const {
    auto tree = home::parse_toml(text_);
    if (!tree) return false;
    const toml::node* node = node_at(*tree, path);
    return node && node->is_table();
}

// Replaces the key's value where it stands, or adds the key in the form in which its table is
// already written. The table must exist; a caller that is not sure calls ensure_table first.
Result<void> Document::set(const Path& table, std::string_view key, const Value& value) {
    auto tree = home::parse_toml(text_);
    if (!tree) return fail(std::move(tree).error());
    const Layout layout(text_, *tree);
    const toml::node* node = node_at(*tree, table);
    if (!node || !node->is_table()) return fail("no table to set a key in");
    const toml::table& t = *node->as_table();
    const std::string rendered = render_value(value);

    if (const toml::node* existing = t.get(key)) {
        if (is_written_value(*existing)) {
            // Only the value's bytes change, so port = 80 # web set to 81 becomes port = 81 # web.
            const Span at = layout.span(*existing);
            return commit(spliced(text_, {{at.begin, at.end, rendered}}));
        }
        // A table under a header or a table array has no single value to overwrite. Once it is
        // removed, the second call finds no such key and takes the path for a new one, with a
        // fresh tree and layout.
        if (auto r = remove(table, key); !r) return r;
        return set(table, key, value);
    }

    const std::string eol(line_ending());
    const std::string pair = render_key(key) + " = " + rendered;
    TableForm form = TableForm::implied;
    if (table.empty()) {
        form = TableForm::root;
    } else if (t.is_inline()) {
        form = TableForm::inline_table;
    } else if (layout.find_header(table)) {
        form = TableForm::header;
    } else {
        // Dotted keys of the table stand in an ancestor's body; keys in the bodies of its own
        // sub-table headers leave it implied.
        for (const Pair& p : layout.pairs()) {
            // The depth of the enclosing header decides. For table a, a.b = 1 at the root has
            // depth 0 and makes it dotted; x = 1 under [a.c] has depth 2 and leaves it implied.
            const std::size_t region = layout.region_of(p.first_line);
            const std::size_t depth = region == npos ? 0 : layout.headers()[region].path.size();
            if (starts_with(p.path, table) && depth < table.size()) form = TableForm::dotted;
        }
    }

    switch (form) {
        case TableForm::root: {
            // A root key must stand before the first header, or it would belong to that header's
            // table. It goes after the last root pair if there is one.
            const auto& headers = layout.headers();
            const std::size_t first_header =
                headers.empty() ? layout.line_count() : headers[0].line;
            std::optional<std::size_t> last;
            for (const Pair& p : layout.pairs()) {
                if (p.first_line < first_header) last = std::max(last.value_or(0), p.last_line);
            }
            if (last)
                return commit(spliced(text_, {insert_after_line(text_, layout, *last, pair, eol)}));
            // With no root pair the key goes above the first header's comments, so those stay with
            // their header, and a blank line follows it.
            if (!headers.empty()) {
                const std::size_t at =
                    layout.line_start(layout.attached_comments_start(first_header));
                return commit(spliced(text_, {{at, at, pair + eol + eol}}));
            }
            // Neither pairs nor headers: the text is empty or holds just comments and blank lines,
            // and the key goes at its end.
            std::string out = text_;
            if (!out.empty() && out.back() != '\n') out += eol;
            return commit(out + pair + eol);
        }
        case TableForm::header: {
            const auto& headers = layout.headers();
            std::size_t index = 0;
            while (headers[index].path != table) ++index;
            // Starting from the header's own line puts the first key of an empty table directly
            // below the header.
            std::size_t last = headers[index].line;
            const std::size_t end = layout.body_end(index);
            for (const Pair& p : layout.pairs()) {
                // The range covers this header's body alone; keys of its sub-tables under their
                // own headers lie beyond end.
                if (p.first_line > headers[index].line && p.first_line < end) {
                    last = std::max(last, p.last_line);
                }
            }
            return commit(spliced(text_, {insert_after_line(text_, layout, last, pair, eol)}));
        }
        case TableForm::dotted: {
            // The keys of a dotted table stand in the body of one ancestor (or at the root).
            const Pair* first = nullptr;
            std::size_t last = 0;
            std::size_t depth = 0;
            for (const Pair& p : layout.pairs()) {
                if (!starts_with(p.path, table)) continue;
                const std::size_t region = layout.region_of(p.first_line);
                const std::size_t region_depth =
                    region == npos ? 0 : layout.headers()[region].path.size();
                // Pairs under a header as deep as the table or deeper do not write the table's
                // name in their key, so they cannot supply a prefix.
                if (region_depth >= table.size()) continue;
                if (!first) {
                    first = &p;
                    depth = region_depth;
                }
                // Only pairs in the same body as the first one count, because the prefix taken
                // from it is valid there and not under another header.
                if (layout.region_of(p.first_line) == layout.region_of(first->first_line)) {
                    last = std::max(last, p.last_line);
                }
            }
            if (!first) return fail("no place found for a dotted key");
            std::size_t at = first->start;
            const auto segments = read_key_path(text_, at);
            // The number of written segments that name the table. For the table a, b with b.c = 1
            // under [a], the depth is 1, so count is 1, the prefix is b and the new line begins
            // with b. followed by the key.
            const std::size_t count = table.size() - depth;
            if (count == 0 || count > segments.size())
                return fail("no place found for a dotted key");
            const std::string prefix =
                text_.substr(first->start, segments[count - 1].end - first->start);
            return commit(
                spliced(text_, {insert_after_line(text_, layout, last, prefix + "." + pair, eol)}));
        }
        case TableForm::implied: {
            // A table that exists only through deeper headers gets a header of its own above the
            // first of them. With just [a.b] in the text, setting x in a writes [a] and x, then a
            // blank line, before [a.b].
            for (const Header& h : layout.headers()) {
                if (h.path.size() > table.size() && starts_with(h.path, table)) {
                    const std::size_t at =
                        layout.line_start(layout.attached_comments_start(h.line));
                    return commit(
                        spliced(text_, {{at, at, header_text(table) + eol + pair + eol + eol}}));
                }
            }
            return fail("no place found for a table");
        }
        case TableForm::inline_table: {
            const Span whole = layout.span(t);
            const auto entries = inline_entries(text_, t, layout);
            // An empty inline table is rewritten whole, since there is no value to add the pair
            // after.
            if (entries.empty()) {
                return commit(spliced(text_, {{whole.begin, whole.end, "{ " + pair + " }"}}));
            }
            // Inserting directly after the last value keeps the blank before the closing brace: {
            // a = 1 } becomes { a = 1, b = 2 }.
            const std::size_t at = entries.back().value_end;
            return commit(spliced(text_, {{at, at, ", " + pair}}));
        }
    }
    return fail("no place found for a key");
}

// Cuts the key and everything under it, in whatever forms it is written. A missing table or key is
// a success that changes nothing.
Result<void> Document::remove(const Path& table, std::string_view key) {
    auto tree = home::parse_toml(text_);
    if (!tree) return fail(std::move(tree).error());
    const toml::node* node = node_at(*tree, table);
    if (!node || !node->is_table() || !node->as_table()->get(key)) return {};
    const toml::table& t = *node->as_table();
    const Layout layout(text_, *tree);

    if (t.is_inline()) {
        // One written pair at a time: a dotted key may stand in several.
        for (;;) {
            // The previous cut moved the bytes, so the tree and layout are rebuilt in each round
            // until the key is gone.
            auto current = home::parse_toml(text_);
            if (!current) return fail(std::move(current).error());
            const toml::node* n = node_at(*current, table);
            if (!n || !n->as_table() || !n->as_table()->get(key)) return {};
            const Layout l(text_, *current);
            const auto entries = inline_entries(text_, *n->as_table(), l);
            std::size_t i = 0;
            while (i < entries.size() && entries[i].first_key != key) ++i;
            if (i == entries.size()) return fail("key not found in its inline table");
            const InlineEntry& e = entries[i];
            Splice cut;
            // An entry with a comma takes the comma and the blanks after it along: without a, { a
            // = 1, b = 2 } becomes { b = 2 }.
            if (e.comma != npos) {
                std::size_t end = e.comma + 1;
                while (end < text_.size() && is_blank_char(text_[end])) ++end;
                cut = {e.start, end, ""};
            } else if (i > 0) {
                // The last entry takes the comma before it instead, which leaves { a = 1 } when b
                // goes.
                cut = {entries[i - 1].value_end, e.value_end, ""};
            } else {
                // The only entry leaves empty braces, so the table itself remains.
                cut = {e.start, e.value_end, ""};
            }
            if (auto r = commit(spliced(text_, {cut})); !r) return r;
        }
    }

    // The key can be spread over dotted pairs, its own header and deeper headers; whatever path
    // begins with target goes in one commit.
    const Path target = child(table, key);
    std::vector<Splice> cuts;
    for (const Pair& p : layout.pairs()) {
        if (starts_with(p.path, target)) {
            // Comments above a single pair stay, unlike those directly above a header, which
            // section includes.
            const Span lines = layout.pair_lines(p);
            cuts.push_back({lines.begin, lines.end, ""});
        }
    }
    for (std::size_t i = 0; i < layout.headers().size(); ++i) {
        if (starts_with(layout.headers()[i].path, target)) {
            const Span s = layout.section(i);
            cuts.push_back({s.begin, s.end, ""});
        }
    }
    if (auto r = commit(spliced(text_, std::move(cuts))); !r) return r;

    // A table made only of the removed dotted keys would vanish with them.
    if (!table.empty() && !is_table(table)) {
        if (table.size() != 1 || !std::holds_alternative<std::string>(table[0])) {
            return fail("removing the key would remove its table");
        }
        return ensure_table(std::get<std::string>(table[0]));
    }
    return {};
}

// An existing table of any form is left alone, while another kind of value under the key is
// replaced by an empty table at the end of the text. The root-level remove called here cannot come
// back to this method, so the two do not loop.
Result<void> Document::ensure_table(std::string_view key) {
    if (is_table({std::string(key)})) return {};
    if (auto r = remove({}, key); !r) return r;
    const std::string eol(line_ending());
    return commit(text_ + separator_for_append(text_, eol) + "[" + render_key(key) + "]" + eol);
}

// Gives each element as its written text, with its comments and its sub-table sections, in a form
// that replace_with_table_array accepts. A key that is absent or not written as [[key]] gives an
// empty list.
std::vector<std::string> Document::table_array_elements(std::string_view key) const {
    std::vector<std::string> out;
    auto tree = home::parse_toml(text_);
    if (!tree) return out;
    const toml::node* node = tree->get(key);
    if (!node || !node->is_array() || !is_table_array(*node->as_array())) return out;
    const Layout layout(text_, *tree);
    const std::string eol(line_ending());
    for (std::size_t i = 0; i < node->as_array()->size(); ++i) {
        const Path element{std::string(key), i};
        std::string text;
        for (std::size_t h = 0; h < layout.headers().size(); ++h) {
            // Matches the element's own header and the deeper ones below it, such as [key.sub].
            if (!starts_with(layout.headers()[h].path, element)) continue;
            const Span s = layout.section(h);
            text += text_.substr(s.begin, s.end - s.begin);
            // The last section of a text may lack its line ending; without one the element could
            // not be placed before another.
            if (!text.empty() && text.back() != '\n') text += eol;
        }
        out.push_back(std::move(text));
    }
    return out;
}

// Writes the given elements in order as the whole array, so elements can be reordered, dropped or
// added without being rendered anew. An empty list leaves the key absent.
Result<void> Document::replace_with_table_array(std::string_view key,
                                                const std::vector<std::string>& elements) {
    const std::string eol(line_ending());
    std::string joined;
    for (const std::string& element : elements) {
        // Elements are parted by one blank line, unless the text before already ends with one.
        if (!joined.empty() && !ends_with_blank_line(joined)) joined += eol;
        joined += element;
        if (!joined.empty() && joined.back() != '\n') joined += eol;
    }

    auto tree = home::parse_toml(text_);
    if (!tree) return fail(std::move(tree).error());
    const toml::node* node = tree->get(key);
    if (node && node->is_array() && is_table_array(*node->as_array())) {
        const Layout layout(text_, *tree);
        const Path target{std::string(key)};
        std::vector<Splice> cuts;
        // The place of the array's first section. The new text goes there, so the array keeps its
        // position among the other tables even if its old sections were scattered.
        std::optional<std::size_t> anchor;
        std::size_t anchor_end = 0;
        for (std::size_t h = 0; h < layout.headers().size(); ++h) {
            if (!starts_with(layout.headers()[h].path, target)) continue;
            const Span s = layout.section(h);
            if (!anchor) {
                anchor = s.begin;
                anchor_end = s.end;
            } else {
                cuts.push_back({s.begin, s.end, ""});
            }
        }
        // What follows the first section stays apart from the new tables by a blank line; at the
        // end of the text none is added.
        if (anchor_end < text_.size() && !ends_with_blank_line(joined)) joined += eol;
        // The first section makes room for the new tables; the others go.
        cuts.push_back({*anchor, anchor_end, joined});
        return commit(spliced(text_, std::move(cuts)));
    }
    // A value such as key = [] would clash with a [[key]] header, so it is removed before the
    // tables are added at the end.
    if (auto r = remove({}, key); !r) return r;
    return commit(text_ + separator_for_append(text_, eol) + joined);
}

}  // namespace kavrel::toml_edit
