/*
 * Tests reading and writing of lines over connected pairs of local sockets. On the reading side, a
 * thread feeds bytes into one end while a coroutine cuts them into lines, and each result is
 * turned into text so that it can be compared with a table. On the writing side, batches of items
 * are written into one end, and the bytes that come out of the other are compared with the framing
 * expected of them. Further tests join both halves through a queue with several producers, write
 * only as much as the socket takes at once, and write to a peer that has gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/line_stream.h"
#include "support/coroutines.h"
#include "support/hang_limit.h"
#include "support/processes.h"

namespace kavrel::platform {
namespace {

using kavrel::testing::TestRuntime;
using Socket = asio::local::stream_protocol::socket;

// The programs ignore SIGPIPE; so do the tests, so that a write to a gone peer shows up as the
// error it is in the programs.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// These markers stand in the expected lists beside real line texts, so no test input may contain a
// line that reads the same.
constexpr const char* kTooLong = "<too long>";
constexpr const char* kEnd = "<end>";

// Turns a line or an error into one comparable string. The line is copied out of its view, so
// collected results do not depend on the reader's later reads or its lifetime.
std::string outcome_text(const Result<std::string_view, LineError>& r) {
    if (r) return std::string(*r);
    switch (r.error().kind) {
        case LineError::Kind::TooLong:
            return kTooLong;
        case LineError::Kind::EndOfInput:
            return kEnd;
        case LineError::Kind::Io:
            return "<io " + r.error().error.message() + ">";
    }
    // Reached only if the kind is none of the three above. With no default in the switch, a
    // compiler can warn when a new kind is added.
    return "?";
}

// A connected socket pair; the test writes `input` into one end from a thread of its own (so
// inputs larger than the socket buffer do not block) and closes it.
struct Pair {
    // The feeder thread uses the writing socket through this object, so the object must stay where
    // it is; the thread member and the declared destructor together rule out copying and moving.
    Socket reading;
    Socket writing;
    std::thread feeder;

    Pair(TestRuntime& rt, std::string input) : reading(rt.executor()), writing(rt.executor()) {
        asio::local::connect_pair(reading, writing);
        // Shutting down the sending side is what gives the reader its end of input; without it the
        // last read would wait forever. Errors go into ec and are not checked, as a broken feed
        // shows up in the lines read.
        feeder = std::thread([this, input = std::move(input)] {
            boost::system::error_code ec;
            asio::write(writing, asio::buffer(input), ec);
            writing.shutdown(Socket::shutdown_send, ec);
        });
    }
    // Joins before the sockets are destroyed, since the thread still uses one of them. The test
    // has to read its input to the end: a feeder with more to write than the socket buffer holds
    // would otherwise stay in its write and keep this join waiting.
    ~Pair() { feeder.join(); }
};

// Reads lines with the given limits (the last repeats) until the end or 64 outcomes.
asio::awaitable<std::vector<std::string>> read_all(Socket& socket, std::size_t buffer_size,
                                                   std::vector<std::size_t> limits,
                                                   bool await_when_drained) {
    LineReader reader(socket, buffer_size);
    reader.set_await_when_drained(await_when_drained);
    std::vector<std::string> out;
    // The bound of 64 outcomes ends the loop even if a reader never reports the end.
    for (std::size_t i = 0; out.size() < 64; ++i) {
        // With limits {5, 1000} the first read uses 5 and the later ones 1000. The list must not
        // be empty, as size() - 1 would wrap around.
        const std::size_t limit = limits[std::min(i, limits.size() - 1)];
        auto line = co_await reader.read_line(limit);
        out.push_back(outcome_text(line));
        // A line that is too long is not final: reading goes on with the line after it. The end of
        // input or an I/O error stops the loop, and is itself the last outcome recorded.
        if (!line && line.error().kind != LineError::Kind::TooLong) break;
    }
    co_return out;
}

// One table row: the bytes sent, the limit for each read, and the outcomes in order, with the end
// marker last.
struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::size_t> limits;
    std::vector<std::string> expected;
};

// These have to be defined above the table, which copies them while it is being initialised;
// within one source file that happens in order of definition.
const std::string kLong(1000, 'x');
const std::string kMiB(1 << 20, 'm');

// The limit counts the bytes before the line feed, carriage return included: "1234" plus a
// carriage return is 5 bytes and fails a limit of 4. An over-long line gives exactly one outcome
// however many buffers it fills, and the rest of it is skipped up to its line feed. A last line
// without a line feed still counts as a line, but input that ends with one adds no empty line.
const LineCase kLineCases[] = {
    {"nothing at all", "", {10}, {kEnd}},
    {"one empty line", "\n", {10}, {"", kEnd}},
    {"empty line between two", "a\n\nb\n", {10}, {"a", "", "b", kEnd}},
    {"carriage return is kept for the caller", "a\r\nb\r\n", {10}, {"a\r", "b\r", kEnd}},
    {"last line without a line feed", "first\nlast", {10}, {"first", "last", kEnd}},
    {"line exactly at the limit", "12345\n", {5}, {"12345", kEnd}},
    {"last line exactly at the limit", "12345", {5}, {"12345", kEnd}},
    {"one byte over, then a good line", "123456\nok\n", {5}, {kTooLong, "ok", kEnd}},
    {"carriage return counts against the limit", "1234\r\n", {4}, {kTooLong, kEnd}},
    {"over-long last line", "1234567", {5}, {kTooLong, kEnd}},
    {"over-long line across many buffers, then a good one",
     kLong + "\nok\n",
     {10},
     {kTooLong, "ok", kEnd}},
    {"two over-long lines in a row", "aaaaaa\nbbbbbb\nc\n", {3}, {kTooLong, kTooLong, "c", kEnd}},
    {"limit raised for the second line",
     "hello\n" + kLong + "\n",
     {5, 1000},
     {"hello", kLong, kEnd}},
    {"same input without the raise", "hello\n" + kLong + "\n", {5}, {"hello", kTooLong, kEnd}},
    {"limit lowered for the second line", "abcdef\nabcdef\n", {6, 5}, {"abcdef", kTooLong, kEnd}},
    {"limit 0 lets only empty lines through", "\nx\n", {0}, {"", kTooLong, kEnd}},
    {"no limit: a 1 MiB line", kMiB + "\ntail", {kNoLineLimit}, {kMiB, "tail", kEnd}},
    {"1 MiB line one byte over a 1 MiB limit", kMiB + "m\nok\n", {1 << 20}, {kTooLong, "ok", kEnd}},
};

// The read buffer's size, and whether a read after one that emptied the socket waits at once.
class LineReaderTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LineReaderTest, CutsLinesAsTheTableSays) {
    const auto [buffer_size, await_when_drained] = GetParam();
    TestRuntime rt(2);
    // The whole table runs for each of the 4 * 2 = 8 parameter pairs, because neither the buffer
    // size nor the waiting mode may change where lines are cut. A new socket pair per row keeps
    // leftovers from reaching the next.
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        Pair pair(rt, c.input);
        auto got = rt.run(read_all(pair.reading, buffer_size, c.limits, await_when_drained));
        EXPECT_EQ(got, c.expected);
    }
}

// Buffer sizes from one byte (every line spans buffers) to the usual one.
INSTANTIATE_TEST_SUITE_P(BufferSizes, LineReaderTest,
                         ::testing::Combine(::testing::Values(1, 3, 8, 8192), ::testing::Bool()));

// A peer that sends each line only once the one before it was read, as a client that waits for
// each answer does: every read after the first finds the socket empty and waits for the next.
TEST(LineReader, AReaderThatWaitsOnceDrainedSeesEachLineSentAfterTheLast) {
    constexpr int kLines = 2000;
    for (const bool await_when_drained : {false, true}) {
        SCOPED_TRACE(await_when_drained ? "waits once drained" : "tries first");
        TestRuntime rt(1);
        Socket reading(rt.executor()), writing(rt.executor());
        asio::local::connect_pair(reading, writing);
        std::mutex mutex;
        std::condition_variable read_one;
        // Guarded by the mutex. The reader raises it after each line, and the peer sends line i
        // only once it equals i.
        int lines_read = 0;
        std::thread peer([&] {
            boost::system::error_code ec;
            for (int i = 0; i < kLines; ++i) {
                {
                    std::unique_lock lock(mutex);
                    read_one.wait(lock, [&] { return lines_read == i; });
                }
                // The temporary string lives until the end of this statement, which is enough
                // because the write is synchronous.
                asio::write(writing, asio::buffer("line " + std::to_string(i) + "\n"), ec);
            }
            writing.shutdown(Socket::shutdown_send, ec);
        });
        // The lambda needs a name that outlives the run: its captures live in the lambda object,
        // not in the coroutine frame, so a temporary one would leave the coroutine with dangling
        // references.
        auto body = [&]() -> asio::awaitable<std::string> {
            LineReader reader(reading);
            reader.set_await_when_drained(await_when_drained);
            for (int i = 0; i < kLines; ++i) {
                auto line = co_await reader.read_line(kNoLineLimit);
                if (outcome_text(line) != "line " + std::to_string(i)) {
                    co_return "line " + std::to_string(i) + ": " + outcome_text(line);
                }
                // Taken only after the read has completed and released at the end of the
                // iteration, so the mutex is never held while the coroutine is suspended.
                std::lock_guard lock(mutex);
                ++lines_read;
                read_one.notify_one();
            }
            co_return outcome_text(co_await reader.read_line(kNoLineLimit));
        };
        EXPECT_EQ(rt.run(body()), kEnd);
        peer.join();
    }
}

// The reader leaves carriage returns in place, and this helper takes off just one, at the very
// end. Two in a row leave one behind, and one at the start of the text stays.
TEST(LineEnd, TrimsOneCarriageReturn) {
    const struct {
        std::string_view line, trimmed;
    } cases[] = {{"a\r", "a"}, {"a", "a"}, {"a\r\r", "a\r"}, {"\r", ""}, {"", ""}, {"\ra", "\ra"}};
    for (const auto& c : cases) EXPECT_EQ(trim_line_end(c.line), c.trimmed) << c.line;
}

// ---- Writer ----

using runtime::OutgoingItem;
using Items = std::vector<OutgoingItem>;

// Takes the items by value, so they live in the coroutine for as long as the write may be
// suspended. An empty string means success.
asio::awaitable<std::string> write_batch(Socket& socket, Items items) {
    LineWriter writer(socket);
    const boost::system::error_code ec = co_await writer.write(items);
    co_return ec ? "<error " + ec.message() + ">" : std::string();
}

// `text`, lines each ended by a line feed, as one item, with its ends kept as a producer keeps
// them: in records beside the text.
OutgoingItem lines_of(std::string text) {
    // Position just past a line feed, counted from the start of the text.
    struct End {
        std::size_t end;
    };
    struct Lines {
        std::string text;
        std::vector<End> ends;
    };
    // Text and ends share one allocated object, so a single owner keeps both alive for the item.
    auto lines = std::make_shared<Lines>();
    lines->text = std::move(text);
    // For a text of "a" and "b", each with its line feed, the feeds are at 1 and 3, so the ends
    // recorded are 2 and 4.
    for (std::size_t feed = lines->text.find('\n'); feed != std::string::npos;
         feed = lines->text.find('\n', feed + 1)) {
        lines->ends.push_back(End{feed + 1});
    }
    const runtime::LineEnds ends(std::span<const End>(lines->ends), &End::end);
    // The view is taken after the text has reached its final place and before the pointer is given
    // away. Moving the shared pointer does not move the object, so both the view and the ends stay
    // valid for as long as the item holds its owner.
    const std::string_view view = lines->text;
    return OutgoingItem::lines(runtime::SharedText(std::move(lines), view), ends);
}

Items messages(const std::vector<std::string>& texts) {
    return Items(texts.begin(), texts.end());
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
}

// The bytes the items stand for on a line stream.
std::string joined(const Items& items) {
    std::string out;
    for (const OutgoingItem& item : items) {
        out += item.text();
        // Only a message lacks its line feed; the text of a lines item already contains its own.
        if (item.kind() == OutgoingItem::Kind::message) out += '\n';
    }
    return out;
}

const std::string kLarge(100 * 1024, 'L');                          // written from where it lies
const std::vector<std::string> kMany(3000, std::string(199, 's'));  // several writes' worth

// A message gets one line feed added, a lines item goes out as it is, and a close ends the output,
// so the "b" behind it is not sent. The kMany row comes to 3000 * 200 = 600,000 bytes on the wire,
// line feeds included.
TEST(LineWriter, FramesEachItemByItsKind) {
    const struct {
        const char* name;
        Items items;
        std::string wire;
    } cases[] = {
        {"nothing", {}, ""},
        {"one message", {"a"}, "a\n"},
        {"lines, each already ended", {lines_of("a\n")}, "a\n"},
        {"an empty message is a lone line feed", {""}, "\n"},
        {"mixed batch", {"a", "", lines_of("b\nc\n"), "d"}, "a\n\nb\nc\nd\n"},
        {"large texts among small ones",
         {"a", kLarge, lines_of(kLarge + "\n"), "", "b"},
         "a\n" + kLarge + "\n" + kLarge + "\n\nb\n"},
        {"more than one write holds", messages(kMany), joined(kMany)},
        {"nothing from a close on", {"a", OutgoingItem::close(1000), "b"}, "a\n"},
    };
    TestRuntime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket reading(rt.executor()), writing(rt.executor());
        asio::local::connect_pair(reading, writing);
        std::string wire;
        // Has to read while the batch is being written: the larger rows exceed what the socket
        // buffers, and the writer would never finish with nobody reading.
        std::thread drain([&] {
            boost::system::error_code ec;
            asio::read(reading, asio::dynamic_buffer(wire), ec);
        });
        EXPECT_EQ(rt.run(write_batch(writing, c.items)), "");
        // Closing this end lets the draining read reach the end of input. Only after the join may
        // wire be looked at, since the thread fills it until then.
        writing.close();
        drain.join();
        // The sizes are compared first, and the contents only as true or false, so that a failure
        // does not print hundreds of kilobytes.
        EXPECT_EQ(wire.size(), c.wire.size());
        EXPECT_TRUE(wire == c.wire);
    }
}

// Each producer's texts carry its number and their index; the payload length varies with the
// index (empty ones included), so a torn or reordered write shows.
std::string produced_text(int producer, int index) {
    // Index 27 of producer 2 gives "2:27:" followed by 27 times "b". Index 0 and each multiple of
    // 301 have no payload at all.
    std::string text = std::to_string(producer) + ":" + std::to_string(index) + ":";
    text.append(static_cast<std::size_t>(index % 301), static_cast<char>('a' + index % 26));
    return text;
}

asio::awaitable<std::string> check_produced(Socket& socket, int producers, int per_producer) {
    LineReader reader(socket);
    // Holds the next index expected from each producer. Producers may interleave in any way, but
    // the texts of one producer must arrive in the order it pushed them.
    std::vector<int> next(producers, 0);
    for (int total = 0; total < producers * per_producer; ++total) {
        auto line = co_await reader.read_line(kNoLineLimit);
        if (!line) co_return "line " + std::to_string(total) + ": " + outcome_text(line);
        // stoi stops at the first colon, so "2:15:ppp" gives producer 2. The range is checked
        // before the number is used as an index.
        const int producer = std::stoi(std::string(*line));
        if (producer < 0 || producer >= producers) co_return "bad line: " + std::string(*line);
        if (*line != produced_text(producer, next[producer])) {
            co_return "out of order or torn: " + std::string(line->substr(0, 40));
        }
        ++next[producer];
    }
    // Nothing may follow the last expected line, so a duplicated text is caught here if not
    // earlier.
    auto end = co_await reader.read_line(kNoLineLimit);
    co_return outcome_text(end) == kEnd ? "" : "after the last: " + outcome_text(end);
}

TEST(LineWriter, QueuedTextsArriveWholeAndInOrder) {
    // Makes 4 * 25,000 = 100,000 texts in total.
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 25000;
    TestRuntime rt(4);
    Socket reading(rt.executor()), writing(rt.executor());
    asio::local::connect_pair(reading, writing);
    auto [sender, receiver] = runtime::OutgoingQueue::make();

    // Writer and checker run side by side; without a reader at the other end the socket would fill
    // up and the writer would stall.
    auto writer = asio::co_spawn(rt.executor(), run_line_writer(writing, std::move(receiver)),
                                 asio::use_future);
    auto checker = asio::co_spawn(rt.executor(), check_produced(reading, kProducers, kPerProducer),
                                  asio::use_future);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer pushes through its own copy of the sender, which goes away with its
        // thread.
        producers.emplace_back([p, tx = sender]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // A refused push means the queue has closed, so the producer stops; the writer's
                // result and the checker then show the failure.
                if (!tx.push(produced_text(p, i))) return;
            }
        });
    }
    for (auto& t : producers) t.join();
    sender = {};  // the last sender: the writer ends once everything is written

    // Waiting with a limit turns a hang into a failed test.
    ASSERT_EQ(writer.wait_for(kavrel::testing::kHangLimit), std::future_status::ready);
    EXPECT_FALSE(writer.get()) << "the writer failed";
    // Must come after the writer has ended: it gives the checker its end of input, and any earlier
    // it would cut off texts still to be written.
    writing.shutdown(Socket::shutdown_send);
    ASSERT_EQ(checker.wait_for(kavrel::testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(checker.get(), "");
}

// What the socket takes at once goes, the rest stays as the items it did not take: with room,
// nothing is left; a socket too small for the batch leaves the end of it, which follows what
// went out byte for byte (the item it stopped in less what of it went); a gone peer leaves
// everything and says why.
TEST(LineWriter, WritingAtOnceLeavesWhatTheSocketDidNotTake) {
    // Each item is two lines of 100 and 2 bytes, so the batch is 300 * 102 = 30,600 bytes and the
    // socket may stop inside an item, in either of its lines.
    Items many_lines;
    for (int i = 0; i < 300; ++i)
        many_lines.push_back(lines_of(std::string(99, 'x') + "\n" + "y\n"));
    const struct {
        const char* name;
        Items items;
        int send_buffer;  // 0: the default
        bool peer_gone;
    } cases[] = {
        {"room for all", {"a", "", "b", kLarge}, 0, false},
        {"more than the socket holds", messages(kMany), 4096, false},
        {"a large text past the socket's room", {"head", kLarge, "tail"}, 4096, false},
        {"lines past the socket's room", many_lines, 4096, false},
        {"the peer is gone", {"a", "b"}, 0, true},
    };
    TestRuntime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket reading(rt.executor()), writing(rt.executor());
        asio::local::connect_pair(reading, writing);
        if (c.send_buffer > 0)
            writing.set_option(asio::socket_base::send_buffer_size(c.send_buffer));
        if (c.peer_gone) reading.close();
        LineWriter writer(writing);
        // A copy, because write_now takes out of the list what the socket accepted, while the
        // row's own items are needed below for comparison.
        Items rest = c.items;
        const boost::system::error_code ec = writer.write_now(rest);
        // Bytes already accepted stay readable after the close, and the read below needs it to
        // reach the end of input.
        writing.close();
        if (c.peer_gone) {
            EXPECT_EQ(ec, boost::system::errc::broken_pipe) << ec.message();
            EXPECT_TRUE(joined(rest) == joined(c.items));
            continue;
        }
        EXPECT_FALSE(ec) << ec.message();
        std::string wire;
        boost::system::error_code read_ec;
        asio::read(reading, asio::dynamic_buffer(wire), read_ec);
        // Whether anything is left is all that the buffer size decides here. The kernel chooses
        // how much it really holds, so the exact split is not checked.
        EXPECT_EQ(rest.empty(), c.send_buffer == 0);
        EXPECT_EQ(wire.size() + joined(rest).size(), joined(c.items).size());
        // Had the socket taken 1005 bytes of "head", kLarge and "tail", that would be "head" with
        // its line feed and 1000 bytes of kLarge. The rest would then be 101,400 bytes of kLarge,
        // its line feed and "tail" with its own, or 101,406 bytes, and both parts make up the full
        // 102,411.
        EXPECT_TRUE(wire + joined(rest) == joined(c.items));
    }
}

TEST(LineWriter, GonePeerIsAnErrorAndClosesTheQueue) {
    TestRuntime rt(2);
    Socket reading(rt.executor()), writing(rt.executor());
    asio::local::connect_pair(reading, writing);
    // The peer goes before anything is written, yet the push below still succeeds: the queue does
    // not know about the socket until the writer has tried it.
    reading.close();
    auto [sender, receiver] = runtime::OutgoingQueue::make();
    ASSERT_TRUE(sender.push("hello"));
    const boost::system::error_code ec = rt.run(run_line_writer(writing, std::move(receiver)));
    EXPECT_EQ(ec, boost::system::errc::broken_pipe) << ec.message();
    // The writer took over the receiver, so once it has ended with the error a producer must be
    // told by a failed push and not go on filling a queue that nobody empties.
    EXPECT_FALSE(sender.push("after")) << "the queue stays open after the writer ended";
}

}  // namespace
}  // namespace kavrel::platform
