#pragma once
// A packet trace written as JSON lines, one TraceRecord a line, each stamped with the seconds since
// the file was opened. Every line is flushed at once: a trace must survive a program that is
// killed, since that is when it is wanted most.

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/trace_record.h"

namespace quillon {

class TraceFile final : public TraceSink {
  public:
    TraceFile() = default;
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Creates `path`, or empties it. False with `error` naming the file and the system's reason.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return file_ != nullptr; }

    // {"t", "dir", "kind", "hex", and what the record has of "type", "name", "accepted",
    // "event", "value", "error_word", "text"}. Nothing while closed.
    void Write(const TraceRecord& record) override;

    // Why a line could not be written (the disk is full, say); empty while all went well. The
    // trace stops at the first such line.
    const std::string& WriteError() const { return writeError_; }

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::chrono::steady_clock::time_point start_;
    std::string writeError_;
};

// "02 00 11": the bytes as the hex of a trace line.
std::string TraceHex(const uint8_t* bytes, size_t count);

}  // namespace quillon
