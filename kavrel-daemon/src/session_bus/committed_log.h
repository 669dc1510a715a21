#pragma once

// A session's committed conversation as its live state keeps it: each message as its compact
// JSON text, oldest first, packed one after the other into 16 KiB blocks (a bigger message gets
// one of its own size). Committing a message costs no allocation of its own, and dropping the
// oldest touches none of its memory, long out of the cache by then; a block goes with the last
// message in it. Both happen on the publishing thread, under the bus lock, so they are kept
// cheap there. Reading a message reads its text back, which only snapshots and history pages
// do.
//
//   CommittedLog log;
//   log.push_back(message);
//   wire::CommittedMessage newest = log.back();
//   std::vector<wire::CommittedMessage> page = log.copy(10, 20);

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/session_records.h"

namespace kavrel::daemon {

class CommittedLog {
  public:
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    void push_back(const wire::CommittedMessage& message);
    void pop_front();

    // Read back from the kept text.
    wire::CommittedMessage operator[](std::size_t index) const;
    wire::CommittedMessage front() const { return (*this)[0]; }
    wire::CommittedMessage back() const { return (*this)[size() - 1]; }
    // The messages at positions first ... last - 1, oldest first.
    std::vector<wire::CommittedMessage> copy(std::size_t first, std::size_t last) const;

  private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::size_t used = 0;
        std::size_t messages = 0;  // still kept in it
    };

    std::deque<std::string_view> items_;  // each in a block, in the blocks' order
    std::deque<Block> blocks_;
    std::string scratch_;  // where the next message is written
};

}  // namespace kavrel::daemon
