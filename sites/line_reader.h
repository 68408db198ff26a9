// Reading a child's output line by line without holding more than one line.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

constexpr size_t kMaxToolLine = 1 << 20;

// Reads lines of at most kMaxToolLine bytes; the rest of a longer line is read and dropped.
// With `stop` set, the reader also ends once that flag is raised: a process
// that left its tool's session may hold the write end for good.
struct LineReader {
  int fd;
  const std::atomic<bool>* stop = nullptr;
  std::string buf;
  size_t start = 0;
  bool eof = false;
  bool next(std::string& line) {
    bool dropping = false;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl != std::string::npos) {
        if (!dropping) line.assign(buf, start, nl - start);
        start = nl + 1;
        compact();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (buf.size() - start > kMaxToolLine && !dropping) {
        line.assign(buf, start, kMaxToolLine);
        dropping = true;
      }
      if (dropping) buf.erase(start);
      if (eof) {
        if (dropping) return true;
        if (buf.size() == start) return false;
        line.assign(buf, start, std::string::npos);
        buf.clear();
        start = 0;
        return true;
      }
      if (stop && !waitReadable()) {
        eof = true;
        continue;
      }
      char chunk[65536];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof = true;
      else buf.append(chunk, size_t(n));
    }
  }
  // Waits until the pipe has something to read (or has closed); false once
  // `stop` is raised first.
  bool waitReadable() {
    for (;;) {
      if (stop->load()) return false;
      pollfd p{fd, POLLIN, 0};
      int rc = poll(&p, 1, 200);
      if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
    }
  }
  void compact() {
    if (start > 65536) {
      buf.erase(0, start);
      start = 0;
    }
  }
};

