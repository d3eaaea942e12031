/*
 * Exercises proof of execution: POERecorder starts ffmpeg to capture the screen only when asked,
 * ComputeFileSHA256 digests regular files, AuditRecords pairs each task result with its task from
 * the submitted recipe, and GenerateReceipt writes those records as a JSON receipt. The fixture
 * gives each test process its own temporary folder with a bin/ folder for a fake ffmpeg, and
 * ScopedEnv puts back the environment variables it changes. Start must be followed by Wait before
 * the video or ffmpeg's arguments are read.
 */
#include "runtime/poe.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runner.h"
#include "support/scoped_env.h"
#include "sysutil/paths.h"

namespace korvo::runtime {
namespace {

namespace fs = std::filesystem;

class POETest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side from sharing a folder.
    dir_ = fs::temp_directory_path() / ("poe-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run that had the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An ffmpeg that writes its arguments, one a line, and a small "video".
  void fakeFFmpeg() {
    // The script writes each argument on its own line to dir_/args, then loops to the last
    // argument, the output path, and writes "video" there.
    const fs::path script = dir_ / "bin" / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                          << "'\nfor last; do :; done\nprintf video > \"$last\"\n";
    // The script needs the execute bit to be started from PATH.
    fs::permissions(script, fs::perms::owner_all);
    // The fake bin/ goes first on PATH so it is found before any real ffmpeg.
    env_.Set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  // Reads the whole file as text; a missing file gives "".
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  test::ScopedEnv env_;
};

// Only the exact, lowercase value "true" turns recording on; upper case, "1", a leading space and
// empty all leave it off.
TEST_F(POETest, RecordsOnlyWhenAskedExactly) {
  for (const char* value : {"TRUE", "1", " true", ""}) {
    SCOPED_TRACE(value);
    env_.Set("KORVO_RECORD_PROOF", value);
    EXPECT_FALSE(RecordProofEnabled());
    EXPECT_FALSE(POERecorder().Enabled());
  }
  env_.Set("KORVO_RECORD_PROOF", "true");
  EXPECT_TRUE(POERecorder().Enabled());

  // A recorder switched off on purpose succeeds at Start without doing anything and reports no
  // video.
  POERecorder off(false);
  EXPECT_TRUE(off.Start((dir_ / "v.mp4").string()));
  EXPECT_EQ(off.VideoWritten(), "");
}

TEST_F(POETest, StartsFFmpegWithThePlatformArgumentsAndReplacesAnOldVideo) {
  fakeFFmpeg();
  // The DISPLAY value is passed through as ffmpeg's "-i" input.
  env_.Set("DISPLAY", ":42");
  const fs::path video = dir_ / "proof" / "proof_of_execution.mp4";
  fs::create_directories(video.parent_path());
  std::ofstream(video) << "old video";
  POERecorder rec(true);
  ASSERT_TRUE(rec.Start(video.string()));
  // ffmpeg runs as a child process, so Wait has to return before its output files are read.
  rec.Wait();
  // "-y" makes ffmpeg overwrite the old video, and the output path comes last, which is what the
  // fake script relies on.
  EXPECT_EQ(read(dir_ / "args"),
            "-y\n-f\nx11grab\n-framerate\n30\n-i\n:42\n-t\n5\n-c:v\nlibx264\n-preset\nultrafast\n"
            "-pix_fmt\nyuv420p\n" +
                video.string() + "\n");
  EXPECT_EQ(read(video), "video");
  EXPECT_EQ(rec.VideoWritten(), video.string());
}

TEST_F(POETest, WithoutFFmpegTheRecorderTurnsItselfOff) {
  // PATH holds only the empty bin/ folder, so no ffmpeg can be found.
  env_.Set("PATH", (dir_ / "bin").string());
  const fs::path video = dir_ / "old.mp4";
  std::ofstream(video) << "old video";
  POERecorder rec(true);
  Status st = rec.Start(video.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "poe: ffmpeg not found on PATH, video capture skipped");
  // After the failed Start the recorder turns itself off.
  EXPECT_FALSE(rec.Enabled());
  EXPECT_EQ(rec.VideoWritten(), "");  // the old video is not this run's
}

// Captures a real screen with a virtual X server; the test is skipped when either program is
// missing.
TEST_F(POETest, CapturesARealScreen) {
  if (sysutil::LookPath("ffmpeg").empty() || sysutil::LookPath("Xvfb").empty()) {
    GTEST_SKIP() << "needs ffmpeg and Xvfb (scripts/setup.sh installs both)";
  }
  // A display number from 90 to 189, taken from the process id, so runs at the same time rarely
  // collide.
  const std::string display = ":" + std::to_string(90 + ::getpid() % 100);
  // The child replaces itself with Xvfb and exits with 127 if that exec fails.
  const pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(xvfb, 0);
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  // Waits up to 100 × 50 ms = 5 s for the X server's socket to appear.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  env_.Set("DISPLAY", display);
  const fs::path video = dir_ / "proof_of_execution.mp4";
  POERecorder rec(true);
  Status st = rec.Start(video.string());
  // Capture is finished before Xvfb is stopped.
  rec.Wait();
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  // These checks come after Xvfb is stopped, so a failed assertion cannot leave it running.
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(rec.VideoWritten(), video.string());
  // An MP4 file: its first box is "ftyp".
  EXPECT_EQ(read(video).substr(4, 4), "ftyp");
  // A real capture is far larger than the five-byte file the fake script writes.
  EXPECT_GT(fs::file_size(video), 1000u);
}

TEST_F(POETest, ReceiptListsStepsWithTheDigestsOfTheirFiles) {
  const fs::path file = dir_ / "out.txt";
  std::ofstream(file) << "abc";
  // The expected digest of the three-byte file written just above.
  EXPECT_EQ(ComputeFileSHA256(file.string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A folder, a FIFO and a missing path each give a failed result, not a digest.
  EXPECT_FALSE(ComputeFileSHA256(dir_.string()));
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ComputeFileSHA256(fifo.string()));  // refused at once, never waits for a writer
  EXPECT_FALSE(ComputeFileSHA256((dir_ / "missing").string()));

  // Four results; "gone" has no matching task in the recipe below.
  RunResult result;
  result.tasks = {{.task_id = "save", .success = true},
                  {.task_id = "fetch", .success = false},
                  {.task_id = "folder", .success = true},
                  {.task_id = "gone", .success = true}};
  const std::string recipe =
      R"({"workflow_id":"w","tasks":[{"id":"save","action_type":"file_op","target":")" +
      file.string() +
      R"("},{"id":"fetch","action_type":"http_request","target":"https://example.org/{{q}}"},{"id":"folder","action_type":"file_op","target":")" +
      dir_.string() + R"("}]})";
  // One record is produced per result, in result order. The target is copied from the recipe
  // unfilled, and a digest is taken only for a file_op step whose target is a regular file.
  std::vector<TaskAuditRecord> records = AuditRecords(result, recipe);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // bytes_written equals the size of the file, three bytes.
  EXPECT_EQ(records[0].bytes_written, 3);
  EXPECT_EQ(records[1].target, "https://example.org/{{q}}");
  EXPECT_EQ(records[1].sha256, "");
  EXPECT_EQ(records[2].sha256, "");       // a folder has no digest
  EXPECT_EQ(records[3].action_type, "");  // not in the submitted recipe

  // A file a step may not read gets no digest either.
  const fs::path key = dir_ / ".ssh" / "id_ed25519";
  // A file under a .ssh folder: its record keeps the target, but it gets no digest and no size.
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "secret";
  RunResult one;
  one.tasks = {{.task_id = "k", .success = true}};
  std::vector<TaskAuditRecord> refused = AuditRecords(
      one, R"({"workflow_id":"w","tasks":[{"id":"k","action_type":"file_op","target":")" +
               key.string() + R"("}]})");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].target, key.string());
  EXPECT_EQ(refused[0].sha256, "");
  EXPECT_EQ(refused[0].bytes_written, 0);

  const fs::path receipt = dir_ / "proof" / "audit_receipt.json";
  // The id, client label, time and duration are copied into the receipt as given.
  ASSERT_TRUE(GenerateReceipt(receipt.string(), "poe-1765785600", "Claude Desktop (Stdio MCP)",
                              "2026-12-15T08:00:00Z", 1234, {records[0], records[1]}, ""));
  // The receipt is indented by two spaces, with keys in this fixed order. The failed fetch record
  // leaves out bytes_written and sha256, and video_proof is left out when no video path is given.
  const std::string want = R"j({
  "execution_id": "poe-1765785600",
  "client": "Claude Desktop (Stdio MCP)",
  "timestamp": "2026-12-15T08:00:00Z",
  "duration_ms": 1234,
  "tasks_executed": [
    {
      "task_id": "save",
      "action_type": "file_op",
      "target": ")j" + file.string() +
                           R"j(",
      "bytes_written": 3,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "success": true
    },
    {
      "task_id": "fetch",
      "action_type": "http_request",
      "target": "https://example.org/{{q}}",
      "success": false
    }
  ]
})j";
  EXPECT_EQ(read(receipt), want);
  // The receipt is readable by everyone and writable only by its owner (0644).
  EXPECT_EQ(fs::status(receipt).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // An empty record list is written as null, and a video path adds "video_proof".
  ASSERT_TRUE(GenerateReceipt(receipt.string(), "poe-2", "c", "t", 0, {}, "/v.mp4"));
  EXPECT_EQ(
      read(receipt),
      "{\n  \"execution_id\": \"poe-2\",\n  \"client\": \"c\",\n  \"timestamp\": \"t\",\n  \"duration_ms\": 0,\n  \"tasks_executed\": null,\n  \"video_proof\": \"/v.mp4\"\n}");
}

}  // namespace
}  // namespace korvo::runtime
