// Proof of execution: a short screen video and an audit receipt of what a run touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace korvo::runtime {

// Whether proof of execution is on: KORVO_RECORD_PROOF is exactly "true".
bool RecordProofEnabled();

// Captures the first 5 seconds of the screen with ffmpeg. Not copyable; the destructor waits for
// the capture to end.
class POERecorder {
 public:
  POERecorder();  // enabled by RecordProofEnabled()
  explicit POERecorder(bool enabled) : enabled_(enabled) {}
  ~POERecorder();
  POERecorder(const POERecorder&) = delete;
  POERecorder& operator=(const POERecorder&) = delete;

  // Starts the capture into video_path, removing an older video there first, so a video found
  // afterwards is this run's. Errors disable the recorder; the caller goes on without a video.
  [[nodiscard]] Status Start(const std::string& video_path);

  // Waits until the capture program has ended.
  void Wait();

  bool Enabled() const { return enabled_; }
  // The video, when a capture was started and its file exists now; else "".
  std::string VideoWritten() const;

 private:
  bool enabled_;
  std::string video_path_;
  std::chrono::system_clock::time_point started_;
  std::thread waiter_;
};

// The arguments ffmpeg is started with on this platform.
std::vector<std::string> captureArguments(const std::string& video_path);

struct TaskAuditRecord {
  std::string task_id;
  std::string action_type;
  std::string target;
  std::int64_t bytes_written = 0;  // left out when 0
  std::string sha256;              // left out when empty
  bool success = false;
};

// Writes the receipt, indented by two blanks, 0644, replacing an earlier one.
[[nodiscard]] Status GenerateReceipt(const std::string& path, const std::string& execution_id,
                                     const std::string& client, const std::string& timestamp,
                                     std::int64_t duration_ms,
                                     const std::vector<TaskAuditRecord>& records,
                                     const std::string& video_path);

// The SHA-256 digest of a regular file, in lower-case hexadecimal, read in pieces.
[[nodiscard]] std::expected<std::string, std::string> ComputeFileSHA256(const std::string& path);

// The digest and size for a receipt record: only for a regular file that the path policy lets a
// step read; (false) for folders, web addresses and refused paths.
struct FileEvidence {
  bool found = false;
  std::string sha256;
  std::int64_t size = 0;
};
FileEvidence EvidenceOf(const std::string& target);

struct RunResult;

// One record per step result, in order: its id and outcome, and from the recipe as it was
// submitted (read plainly, before healing) the step's kind and target as written, with the
// digest and size of the file that target names.
std::vector<TaskAuditRecord> AuditRecords(const RunResult& result, std::string_view recipe_json);

}  // namespace korvo::runtime
