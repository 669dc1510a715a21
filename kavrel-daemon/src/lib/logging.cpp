/*
 * Replaces spdlog's default logger with one that writes coloured, UTC-stamped lines to standard
 * output. LevelWord supplies the level word and is hooked into the line pattern as a custom flag,
 * so the pattern formatter calls it while it builds a line. Code that logs through spdlog's
 * default logger gets this form only once set_up_logging has run.
 */
#include "lib/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace kavrel::daemon {

namespace {

// Upper-case level words ("INFO", "WARN"), as the log's readers expect.
class LevelWord final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view word = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
                word = "TRACE";
                break;
            case spdlog::level::debug:
                word = "DEBUG";
                break;
            case spdlog::level::info:
                // The leading space pads the word to five characters, so the text after it lines
                // up with DEBUG and ERROR lines.
                word = " INFO";
                break;
            case spdlog::level::warn:
                word = " WARN";
                break;
            case spdlog::level::err:
                word = "ERROR";
                break;
            case spdlog::level::critical:
                word = "ERROR";
                break;
            default:
                break;
        }
        dest.append(word.data(), word.data() + word.size());
    }
    // spdlog clones a formatter together with its custom flags; this one has no state, so a new
    // object is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelWord>();
    }
};

}  // namespace

void set_up_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    // A variable that is set but empty counts as unset and leaves the colours on.
    const bool colours_off = no_color != nullptr && *no_color != '\0';
    // Colours also when the log goes to a file or a pipe: NO_COLOR is the one way to turn them off.
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colours_off ? spdlog::color_mode::never : spdlog::color_mode::always);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 spdlog::details::os::default_eol);
    // The flag must be known before set_pattern, which compiles the pattern and looks up its flags
    // there and then.
    formatter->add_flag<LevelWord>('*');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("kavrel_daemon", std::move(sink));
    logger->set_level(spdlog::level::info);
    // Trace is the lowest level, so each line is flushed as soon as it is written.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // Comes last: set_level before it would overwrite the levels read from the environment.
    spdlog::cfg::load_env_levels();
}

}  // namespace kavrel::daemon
