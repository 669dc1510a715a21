// Listing a folder with each entry's own type, and reading a file in chunks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/folder_listing.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::platform {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using Type = FolderEntry::Type;

TEST(FolderListing, EachEntryHasItsOwnType) {
    TempDir dir;
    write_text(dir / "file", "x");
    fs::create_directory(dir / "folder");
    // The type must be that of the entry itself. Following the link would report a folder here,
    // and would find nothing for the dangling one.
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The byte 0xff never occurs in valid UTF-8. The name must still come back byte for byte,
    // neither dropped nor converted.
    write_text(dir / "bad-\xff", "");

    auto listed = list_folder(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, Type>> seen;
    for (const FolderEntry& entry : *listed) seen.emplace_back(entry.name, entry.type);
    // A directory gives its entries in no fixed order, so they are sorted by name before the
    // comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, Type>>{
                        {"bad-\xff", Type::regular},
                        {"dangling", Type::link},
                        {"fifo", Type::other},
                        {"file", Type::regular},
                        {"folder", Type::folder},
                        {"link-to-folder", Type::link},
                    }));

    // An empty folder is a success with no entries, unlike a missing one or a file, which are
    // errors.
    EXPECT_TRUE(list_folder(dir / "folder")->empty());
    EXPECT_EQ(list_folder(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(list_folder(dir / "file").error(), std::errc::not_a_directory);
}

TEST(ReadFileChunks, ChunksInOrderAndAnEarlyStop) {
    TempDir dir;
    write_text(dir / "f", "abcdefg");
    std::vector<std::string> chunks;
    auto whole = read_file_chunks(dir / "f", 3, [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        return true;
    });
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole);
    // Seven bytes in chunks of three give 3 + 3 + 1. The short rest is passed on as it is, and no
    // empty chunk follows.
    EXPECT_EQ(chunks, (std::vector<std::string>{"abc", "def", "g"}));

    chunks.clear();
    auto stopped = read_file_chunks(dir / "f", 3, [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        return false;
    });
    ASSERT_TRUE(stopped);
    // The two levels answer different questions: the outer result says whether reading worked, the
    // inner bool whether it got to the end. Stopping from the callback is no error, and the chunk
    // that stopped it has still been delivered.
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(chunks, (std::vector<std::string>{"abc"}));

    // A FIFO would block the reader until a writer came: it is refused unopened for reading.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = read_file_chunks(dir / "fifo", 3, [](std::string_view) { return true; });
    EXPECT_FALSE(fifo);
    EXPECT_FALSE(read_file_chunks(dir / "missing", 3, [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace kavrel::platform
