// Proof of execution: the screen capture and the audit receipt.
#include "runtime/poe.h"

#include <cstdlib>
#include <filesystem>
#include <openssl/evp.h>

#include "base/format.h"
#include "base/json.h"
#include "pathguard/pathguard.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "sysutil/files.h"
#include "sysutil/paths.h"
#include "sysutil/process.h"

namespace korvo::runtime {
namespace {

constexpr const char* kFFmpeg = "ffmpeg";

}  // namespace

// Capture is on only when KORVO_RECORD_PROOF is exactly "true"; "1" or "TRUE" leave it off.
bool RecordProofEnabled() { return sysutil::Getenv("KORVO_RECORD_PROOF") == "true"; }

// Five seconds (-t 5) of the whole screen at 30 frames per second, encoded as H.264 with the
// fastest preset; -y lets ffmpeg overwrite video_path.
std::vector<std::string> captureArguments(const std::string& video_path) {
  const sysutil::ScreenGrab grab = sysutil::WholeScreenGrab();
  return {"-y", "-f",   grab.format, "-framerate", "30",        "-i",       grab.input, "-t",
          "5",  "-c:v", "libx264",   "-preset",    "ultrafast", "-pix_fmt", "yuv420p",  video_path};
}

POERecorder::POERecorder() : enabled_(RecordProofEnabled()) {}

// Joins the waiter thread, so destroying the recorder blocks until a running capture's ffmpeg has
// ended.
POERecorder::~POERecorder() { Wait(); }

// A disabled recorder returns success and does nothing. A missing ffmpeg turns capture off for
// later calls on this recorder. Otherwise it waits for any earlier capture, creates the folder,
// removes an old file at video_path and launches ffmpeg, leaving the wait for its end to a thread.
Status POERecorder::Start(const std::string& video_path) {
  if (!enabled_) return {};
  if (sysutil::LookPath(kFFmpeg).empty()) {
    enabled_ = false;
    return Fail("poe: ffmpeg not found on PATH, video capture skipped");
  }
  // Also required before waiter_ is assigned below: moving a thread into a std::thread that is
  // still joinable calls std::terminate.
  Wait();  // one capture at a time
  video_path_ = video_path;
  started_ = std::chrono::system_clock::now();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(video_path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      // Clearing video_path_ makes VideoWritten report nothing for this failed start.
      video_path_.clear();
      return Fail("poe: mkdir: " + ec.message());
    }
  }
  // An older video must not pass for this run's.
  std::filesystem::remove(video_path, ec);
  auto child = sysutil::StartPiped(kFFmpeg, captureArguments(video_path));
  if (!child) {
    // A failed launch turns capture off for later calls on this recorder.
    enabled_ = false;
    video_path_.clear();
    return Fail((child.error().pipe ? "poe: stdin pipe: " : "poe: start ffmpeg: ") +
                child.error().message);
  }
  try {
    waiter_ = std::thread([c = *child]() mutable {
      try {
        sysutil::WaitPiped(c);
      } catch (...) {
        // Nothing to do: nothing here throws, and an escaping exception would end the process.
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: wait here instead.
    sysutil::PipedChild c = *child;
    // Fallback: Start itself blocks until ffmpeg ends.
    sysutil::WaitPiped(c);
  }
  return {};
}

void POERecorder::Wait() {
  if (waiter_.joinable()) waiter_.join();
}

// Reports the path only when a regular file exists there now, so a capture that produced nothing,
// or a failed start, gives "".
std::string POERecorder::VideoWritten() const {
  if (video_path_.empty()) return "";
  std::error_code ec;
  return std::filesystem::is_regular_file(video_path_, ec) ? video_path_ : "";
}

namespace {

// hex is the lowercase SHA-256; size comes from the file information taken at opening, not from
// the bytes read.
struct Digest {
  std::string hex;
  std::int64_t size = 0;
};

// Reads the file in pieces, so a large file costs no more memory than a small one.
std::expected<Digest, std::string> hashFile(const std::string& path) {
  auto opened = sysutil::OpenRegular(path, sysutil::kNoLimit, /*no_follow=*/true);
  if (!opened) return std::unexpected(opened.error().message);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  int read_error = 0;
  while (true) {
    auto n = sysutil::ReadSome(opened->fd, buf, sizeof buf);
    // A read error ends the loop like end of file, but is reported only after the context is
    // freed.
    if (!n) read_error = n.error();
    if (!n || *n == 0) break;
    EVP_DigestUpdate(md, buf, *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  if (read_error != 0) {
    return std::unexpected(base::Sprintf("read %s: %s", path, sysutil::ErrnoText(read_error)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  Digest out{.size = opened->info.size};
  // Each byte becomes two hex digits, high half first: 0xa5 gives "a5", so a SHA-256 yields 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.hex.push_back(kHex[digest[i] >> 4]);
    out.hex.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> ComputeFileSHA256(const std::string& path) {
  auto d = hashFile(path);
  if (!d) return std::unexpected(d.error());
  return d->hex;
}

// Writes indented JSON in which tasks_executed is null, not [], when there are no records.
// bytes_written appears only when non-zero, sha256 only when non-empty, and video_proof only when
// a path is given.
Status GenerateReceipt(const std::string& path, const std::string& execution_id,
                       const std::string& client, const std::string& timestamp,
                       std::int64_t duration_ms, const std::vector<TaskAuditRecord>& records,
                       const std::string& video_path) {
  base::JSONWriter w({.indent = 2});
  w.BeginObject();
  w.Key("execution_id");
  w.String(execution_id);
  w.Key("client");
  w.String(client);
  w.Key("timestamp");
  w.String(timestamp);
  w.Key("duration_ms");
  w.Int(duration_ms);
  w.Key("tasks_executed");
  if (records.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TaskAuditRecord& r : records) {
      w.BeginObject();
      w.Key("task_id");
      w.String(r.task_id);
      w.Key("action_type");
      w.String(r.action_type);
      w.Key("target");
      w.String(r.target);
      if (r.bytes_written != 0) {
        w.Key("bytes_written");
        w.Int(r.bytes_written);
      }
      if (!r.sha256.empty()) {
        w.Key("sha256");
        w.String(r.sha256);
      }
      w.Key("success");
      w.Bool(r.success);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!video_path.empty()) {
    w.Key("video_proof");
    w.String(video_path);
  }
  w.EndObject();
  const std::string text = w.Take();

  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    // A folder that cannot be created fails the receipt before anything is written.
    if (ec) return Fail("poe: mkdir: " + ec.message());
  }
  // Written beside and renamed into place, so a receipt is never cut short and a link at its
  // place is replaced rather than written through.
  if (Status wrote = sysutil::ReplaceFileAtomic(path, text, 0644); !wrote) {
    return Fail("poe: write receipt: " + wrote.error());
  }
  return {};
}

// Every refusal or failure gives an empty FileEvidence with found false. The hash is taken of the
// path the guard returned, not the target as written.
FileEvidence EvidenceOf(const std::string& target) {
  // A receipt must not become a way to read what steps may not: a device, a pipe that never
  // ends, or a file in a protected place.
  auto resolved = pathguard::CheckPath(target, pathguard::PathUse::kRead);
  if (!resolved) return {};
  auto d = hashFile(*resolved);
  if (!d) return {};
  return {.found = true, .sha256 = d->hex, .size = d->size};
}

// Makes one record per task result, in run order. action_type, target and evidence are filled only
// when the recipe parses and has a task with that id; otherwise the record keeps just id and
// success. bytes_written is the target's size at receipt time, whatever the step did.
std::vector<TaskAuditRecord> AuditRecords(const RunResult& result, std::string_view recipe_json) {
  auto submitted = schema::ParseWorkflow(recipe_json);
  std::vector<TaskAuditRecord> records;
  for (const TaskResult& t : result.tasks) {
    TaskAuditRecord rec{.task_id = t.task_id, .success = t.success};
    if (submitted) {
      if (auto task = submitted->TaskByID(t.task_id)) {
        rec.action_type = (*task)->action_type;
        rec.target = (*task)->target;
        if (FileEvidence e = EvidenceOf(rec.target); e.found) {
          rec.sha256 = e.sha256;
          rec.bytes_written = e.size;
        }
      }
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace korvo::runtime
