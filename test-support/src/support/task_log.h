#pragma once

// The task log's lines while one test runs; the default log (standard error) comes back after.
//
//   TaskLogCapture log;
//   ...
//   EXPECT_EQ(log.lines(), std::vector<std::string>{"task parser failed: boom"});

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"

namespace kavrel::testing {

class TaskLogCapture {
  public:
    TaskLogCapture() {
        runtime::set_task_log([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~TaskLogCapture() { runtime::set_task_log(nullptr); }
    TaskLogCapture(const TaskLogCapture&) = delete;
    TaskLogCapture& operator=(const TaskLogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kavrel::testing
