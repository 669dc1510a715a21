// A stand-in agent worker for the worker-link tests: it plays a script, one step per line, from
// the file named by its first argument (else by $FAKE_WORKER_SCRIPT; a leading "-m MODULE", as
// the daemon starts a Python worker, is passed over). When that names a folder, each worker
// takes the first of its files (in name order) that no other worker has taken, so that the
// workers a daemon starts one after another can play different parts. When
// $FAKE_WORKER_LOG_DIR is set, every line it reads on standard input is appended to
// "<pid>.log" in that folder before the step that waited for it goes on.
//
//   expect METHOD        read input until a request of METHOD arrives; its id becomes $ID
//   note METHOD          read input until a notification of METHOD arrives; $ID stays
//   await_reply ID       read input until the answer to our request ID arrives
//   own_session ID       from now on every request naming another "sessionId" is answered
//                        with an error (and notifications naming one are passed over), as a
//                        standard agent that chose its own session id does
//   refuse METHOD        from now on every request of METHOD is answered with an error, as a
//                        standard agent answers one it has no use for
//   reply JSON           {"jsonrpc":"2.0","id":$ID,"result":JSON}
//   send TEXT            TEXT as one output line ($ID replaced; \n and \xHH unescaped)
//   send_many N TEXT     N such lines, written in large chunks (for the benchmarks)
//   send_bytes N         one output line of N letters (an oversized line)
//   stderr TEXT          TEXT as one line on the error stream
//   stderr_lines N       lines "line 1" .. "line N" on the error stream
//   log_env NAME...      "env NAME=value" (or "env NAME unset") into the log
//   sleep MS             wait MS milliseconds
//   reply_big N          a reply whose result is a text of N letters
//   flood                output lines of garbage until the reader goes away
//   flood_line TEXT      TEXT as output lines until the reader goes away
//   hold                 read input until it ends, then exit 0
//   exit CODE            exit at once
//
// At the end of the script it behaves as "hold".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string last_id = "null";
std::string log_path;
std::string own_session;
std::vector<std::string> refused_methods;

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(3);  // the reader is gone
        done += static_cast<std::size_t>(n);
    }
}

void out_line(const std::string& text) {
    write_all(1, text + "\n");
}
void err_line(const std::string& text) {
    write_all(2, text + "\n");
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string with_id(std::string text) {
    for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) {
        text.replace(at, 3, last_id);
    }
    return text;
}

// One input line; false at the end of the input.
bool read_input(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << line << "\n";
    return true;
}

// The text of the "id" member of a compact request line, as it stands.
std::string id_of(const std::string& line) {
    const std::size_t key = line.find("\"id\":");
    if (key == std::string::npos) return "null";
    std::size_t end = key + 5;
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    return line.substr(key + 5, end - key - 5);
}

// The "sessionId" text of a compact line, when it has one.
std::string session_id_of(const std::string& line) {
    const std::string key = "\"sessionId\":\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

bool is_request(const std::string& line) {
    return line.find("\"method\":") != std::string::npos &&
           line.find("\"id\":") != std::string::npos;
}

// Whether the line is a request of a refused method, or names a session other than ours; a
// refused request is answered.
bool refused(const std::string& line) {
    for (const std::string& method : refused_methods) {
        if (is_request(line) && line.find("\"method\":\"" + method + "\"") != std::string::npos) {
            out_line("{\"jsonrpc\":\"2.0\",\"id\":" + id_of(line) +
                     ",\"error\":{\"code\":-32602,\"message\":\"not supported: " + method + "\"}}");
            return true;
        }
    }
    if (own_session.empty()) return false;
    const std::string id = session_id_of(line);
    if (id.empty() || id == own_session) return false;
    if (is_request(line)) {
        out_line("{\"jsonrpc\":\"2.0\",\"id\":" + id_of(line) +
                 ",\"error\":{\"code\":-32602,\"message\":\"unknown session " + id + "\"}}");
    }
    return true;
}

void hold() {
    std::string line;
    while (read_input(line)) {
    }
    std::exit(0);
}

void step(const std::string& verb, const std::string& rest) {
    if (verb == "expect") {
        const std::string wanted = "\"method\":\"" + rest + "\"";
        std::string line;
        for (;;) {
            if (!read_input(line)) std::exit(0);
            if (line.find(wanted) != std::string::npos && !refused(line)) break;
        }
        last_id = id_of(line);
    } else if (verb == "note") {
        const std::string wanted = "\"method\":\"" + rest + "\"";
        std::string line;
        for (;;) {
            if (!read_input(line)) std::exit(0);
            if (line.find(wanted) != std::string::npos && !is_request(line) && !refused(line)) {
                break;
            }
        }
    } else if (verb == "await_reply") {
        const std::string wanted = "\"id\":" + rest;
        std::string line;
        for (;;) {
            if (!read_input(line)) std::exit(0);
            if (line.find("\"method\":") == std::string::npos &&
                line.find(wanted) != std::string::npos) {
                break;
            }
        }
    } else if (verb == "own_session") {
        own_session = rest;
    } else if (verb == "refuse") {
        refused_methods.push_back(rest);
    } else if (verb == "reply") {
        out_line("{\"jsonrpc\":\"2.0\",\"id\":" + last_id + ",\"result\":" + with_id(rest) + "}");
    } else if (verb == "send") {
        out_line(unescape(with_id(rest)));
    } else if (verb == "send_many") {
        const std::size_t space = rest.find(' ');
        const long n = std::stol(rest.substr(0, space));
        const std::string line = unescape(with_id(rest.substr(space + 1))) + "\n";
        std::string chunk;
        for (long i = 0; i < n; ++i) {
            chunk += line;
            if (chunk.size() >= 65536) {
                write_all(1, chunk);
                chunk.clear();
            }
        }
        write_all(1, chunk);
    } else if (verb == "send_bytes") {
        out_line(std::string(std::stoul(rest), 'x'));
    } else if (verb == "stderr") {
        err_line(rest);
    } else if (verb == "stderr_lines") {
        const int n = std::stoi(rest);
        for (int i = 1; i <= n; ++i) err_line("line " + std::to_string(i));
    } else if (verb == "log_env") {
        std::ofstream log(log_path, std::ios::app);
        std::istringstream names(rest);
        for (std::string name; names >> name;) {
            const char* value = std::getenv(name.c_str());
            log << "env " << (value ? name + "=" + value : name + " unset") << "\n";
        }
    } else if (verb == "sleep") {
        ::usleep(static_cast<useconds_t>(std::stoul(rest) * 1000));
    } else if (verb == "reply_big") {
        out_line("{\"jsonrpc\":\"2.0\",\"id\":" + last_id + ",\"result\":\"" +
                 std::string(std::stoul(rest), 'x') + "\"}");
    } else if (verb == "flood") {
        const std::string garbage(4000, 'g');
        for (;;) out_line(garbage);
    } else if (verb == "flood_line") {
        const std::string text = unescape(with_id(rest));
        for (;;) out_line(text);
    } else if (verb == "hold") {
        hold();
    } else if (verb == "exit") {
        std::exit(std::stoi(rest));
    } else {
        err_line("fake worker: unknown step " + verb);
        std::exit(2);
    }
}

}  // namespace

// The first file of the folder not yet taken by another worker; empty when all are.
std::string claim_script(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".taken") scripts.push_back(entry.path());
    }
    std::sort(scripts.begin(), scripts.end());
    for (const std::filesystem::path& script : scripts) {
        const std::string mark = script.string() + ".taken";
        const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        ::close(fd);
        return script.string();
    }
    return {};
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "-m") first = 3;
    const char* script_path = argc > first ? argv[first] : std::getenv("FAKE_WORKER_SCRIPT");
    if (script_path == nullptr) {
        err_line("fake worker: no script");
        return 2;
    }
    if (const char* dir = std::getenv("FAKE_WORKER_LOG_DIR")) {
        log_path = std::string(dir) + "/" + std::to_string(::getpid()) + ".log";
    }
    std::string chosen = script_path;
    if (std::filesystem::is_directory(chosen)) {
        chosen = claim_script(chosen);
        if (chosen.empty()) hold();  // a worker beyond the parts written: idle until stopped
    }
    std::ifstream script(chosen);
    if (!script) {
        err_line(std::string("fake worker: cannot read ") + script_path);
        return 2;
    }
    for (std::string line; std::getline(script, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        step(verb, rest);
    }
    hold();
}
