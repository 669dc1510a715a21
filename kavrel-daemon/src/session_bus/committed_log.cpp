#include "session_bus/committed_log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "json/record.h"

namespace kavrel::daemon {

namespace {

constexpr std::size_t kBlockBytes = 16 * 1024;
// The scratch text a big message leaves behind is given back rather than kept.
constexpr std::size_t kScratchKept = 64 * 1024;

}  // namespace

void CommittedLog::push_back(const wire::CommittedMessage& message) {
    scratch_.clear();
    message.serialize_text(scratch_);
    const std::size_t n = scratch_.size();
    // A block left empty by a failed push would sit between the messages' blocks.
    if (!blocks_.empty() && blocks_.back().messages == 0) blocks_.pop_back();
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
        // A message bigger than a block gets one of its own size.
        const std::size_t size = std::max(n, kBlockBytes);
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size, 0, 0});
    }
    Block& block = blocks_.back();
    char* at = block.bytes.get() + block.used;
    items_.emplace_back(at, n);
    std::memcpy(at, scratch_.data(), n);
    block.used += n;
    ++block.messages;
    if (scratch_.capacity() > kScratchKept) scratch_ = std::string();
}

void CommittedLog::pop_front() {
    items_.pop_front();
    if (--blocks_.front().messages == 0) blocks_.pop_front();
}

wire::CommittedMessage CommittedLog::operator[](std::size_t index) const {
    Result<wire::CommittedMessage, json::ReadError> read =
        json::from_text<wire::CommittedMessage>(items_[index]);
    // The texts are this log's own writing.
    if (!read)
        throw std::logic_error("a committed message does not read back: " + read.error().text());
    return std::move(*read);
}

std::vector<wire::CommittedMessage> CommittedLog::copy(std::size_t first, std::size_t last) const {
    std::vector<wire::CommittedMessage> out;
    out.reserve(last > first ? last - first : 0);
    for (std::size_t i = first; i < last; ++i) out.push_back((*this)[i]);
    return out;
}

}  // namespace kavrel::daemon
