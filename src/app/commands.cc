// korvo run, validate and secrets.
#include "app/commands.h"

#include <filesystem>
#include <iostream>
#include <iterator>

#include "app/builders.h"
#include "base/format.h"
#include "base/text.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "secrets/store.h"
#include "sysutil/console.h"
#include "sysutil/files.h"

namespace korvo::app {
namespace {

std::string& launchDir() {
  static std::string dir;
  return dir;
}

std::string argumentPath(const std::string& arg) {
  std::filesystem::path p(arg);
  if (p.is_relative() && !launchDir().empty()) p = std::filesystem::path(launchDir()) / p;
  return p.string();
}

// A context that Ctrl-C (or a request to end) cancels, so a run stops between steps (or during
// a retry wait) and the result is still printed.
Context cancelOnSignals() {
  Context ctx = Context().WithCancel();
  sysutil::CancelOnInterrupt(ctx);
  return ctx;
}

const std::string kRule(56, '=');

// A recipe is a few kilobytes of JSON; the cap keeps a device, a FIFO or a huge file named by
// mistake from filling the memory or waiting for ever.
constexpr std::int64_t kMaxRecipeBytes = std::int64_t{16} << 20;

void printSummary(const runtime::RunResult& r) {
  runtime::WriteRunResult(r, 2, [](std::string_view piece) { std::cout << piece; });
  std::cout << "\n";
  std::cout << "\n" << kRule << "\n";
  if (r.success) {
    std::cout << base::Sprintf("🎉 WORKFLOW COMPLETED SUCCESSFULLY (%dms)\n", r.duration_ms);
  } else {
    std::cout << base::Sprintf("❌ WORKFLOW FAILED (%dms)\n", r.duration_ms);
  }
  std::cout << kRule << "\n";
  std::cout << base::Sprintf("📋 Workflow ID : %s\n", r.workflow_id);
  std::cout << base::Sprintf("⏱️  Duration    : %d ms\n", r.duration_ms);
  if (!r.repaired.empty()) {
    std::cout << base::Sprintf("🔧 Fixed       : %s\n", base::Join(r.repaired, "; "));
  }
  bool listed = false;
  for (const runtime::TaskResult& t : r.tasks) {
    const std::string& data = t.data;
    if (!data.starts_with("wrote ")) continue;
    if (!listed) {
      std::cout << "\n📄 Files Created / Written to Disk:\n";
      listed = true;
    }
    std::size_t to = data.find(" to ");
    if (to != std::string::npos) {
      std::cout << base::Sprintf("   ➔ %s (%s)\n", data.substr(to + 4), data.substr(0, to));
    } else {
      std::cout << base::Sprintf("   ➔ %s\n", data);
    }
  }
  std::cout << kRule << "\n";
}

// The name as it may be shown on a terminal: control characters (which could move the cursor or
// recolour the screen) become "?".
std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Progress of long steps on standard error: one line rewritten in place on a terminal, plain
// lines when the output goes to a file or another program.
runtime::ProgressFunc consoleProgress() {
  runtime::ProgressFunc progress;
  const bool terminal = sysutil::StderrIsTerminal();
  progress.item = [terminal](const handlers::ItemProgress& item) {
    std::string line = base::Sprintf("%s: file %d of %d %s: %s", item.task_id, item.number,
                                     item.total, item.ok ? "done" : "failed", printable(item.name));
    if (terminal) {
      std::cerr << "\r\033[K" << line << (item.number == item.total ? "\n" : "") << std::flush;
    } else {
      std::cerr << line << "\n" << std::flush;
    }
  };
  return progress;
}

}  // namespace

void setLaunchDir(std::string dir) { launchDir() = std::move(dir); }

int cmdRun(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo run: missing workflow file argument\n";
    return 1;
  }
  auto data = sysutil::ReadWhole(argumentPath(args[0]), kMaxRecipeBytes);
  if (!data) {
    std::cerr << base::Sprintf("korvo run: %v\n", data.error().message);
    return 1;
  }
  Context ctx = cancelOnSignals();
  std::unique_ptr<runtime::Runner> runner = buildRunner();
  auto result = runner->RunJSON(ctx, *data, {}, consoleProgress());
  if (!result) {
    std::cerr << base::Sprintf("korvo run: %v\n", result.error());
    return 1;
  }
  printSummary(*result);
  std::cout.flush();
  return result->success ? 0 : 1;
}

int cmdValidate(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo validate: missing workflow file argument\n";
    return 1;
  }
  auto data = sysutil::ReadWhole(argumentPath(args[0]), kMaxRecipeBytes);
  if (!data) {
    std::cerr << base::Sprintf("korvo validate: %v\n", data.error().message);
    return 1;
  }
  auto wf = schema::ParseWorkflow(*data);
  if (!wf) {
    std::cerr << base::Sprintf("korvo validate: invalid JSON: %v\n", wf.error());
    return 1;
  }
  if (auto st = wf->Prepare(); !st) {
    std::cerr << base::Sprintf("korvo validate: %v\n", st.error());
    return 1;
  }
  for (const std::string& note : wf->Healed) std::cerr << "repaired: " << note << "\n";
  for (const schema::Task& t : wf->tasks) {
    if (auto st = schema::ValidateActionType(t.action_type); !st) {
      std::cerr << base::Sprintf("korvo validate: task %q: %v\n", t.id, st.error());
      return 1;
    }
  }
  std::cout << base::Sprintf("✓ Workflow %q is valid (%d tasks)\n", wf->workflow_id,
                             wf->tasks.size());
  if (!wf->required_auth.empty()) {
    std::cout << base::Sprintf("  Required credentials: %s\n", base::Join(wf->required_auth, ", "));
  }
  return 0;
}

namespace {

// The value for `korvo secrets set NAME`: one hidden line from a terminal, else everything piped
// in (a key file may span lines), less one trailing line end. Empty when nothing came.
std::string readValueFromStdin(const std::string& name) {
  std::string value;
  if (sysutil::StdinIsTerminal()) {
    value =
        sysutil::ReadLineWithoutEcho(base::Sprintf("Value for %q (typing is not shown): ", name));
  } else {
    value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (value.ends_with("\r\n")) {
    value.resize(value.size() - 2);
  } else if (value.ends_with('\n')) {
    value.pop_back();
  }
  return value;
}

}  // namespace

int cmdSecrets(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo secrets: subcommand required (set|get|list|delete)\n";
    return 1;
  }
  secrets::Store& store = openSecretsStore();
  const std::string& sub = args[0];
  // A configured store that did not open must not answer from an empty stand-in: "✓ Stored"
  // would be a promise the next process cannot keep.
  const bool known = sub == "get" || sub == "set" || sub == "list" || sub == "delete";
  if (known && !secretsStoreError().empty()) {
    std::cerr << base::Sprintf("korvo secrets %s: %v\n", sub, secretsStoreError());
    return 1;
  }
  if (sub == "get") {
    if (args.size() < 2) {
      std::cerr << "korvo secrets get: usage: korvo secrets get <name>\n";
      return 1;
    }
    auto v = store.Get(args[1]);
    if (!v) {
      std::cerr << base::Sprintf("korvo secrets get: %v\n", v.error());
      return 1;
    }
    std::cout << *v << "\n";
    return 0;
  }
  if (sub == "set") {
    if (args.size() < 2) {
      std::cerr
          << "korvo secrets set: usage: korvo secrets set <name> [<value>] (without a value it is read from standard input)\n";
      return 1;
    }
    std::string value = args.size() >= 3 ? args[2] : readValueFromStdin(args[1]);
    if (args.size() < 3 && value.empty()) {
      std::cerr
          << "korvo secrets set: no value came on standard input — usage: korvo secrets set <name> [<value>] (without a value it is read from standard input)\n";
      return 1;
    }
    if (auto st = store.Set(args[1], value); !st) {
      std::cerr << base::Sprintf("korvo secrets set: %v\n", st.error());
      return 1;
    }
    std::cout << base::Sprintf("✓ Stored credential %q\n", args[1]);
    if (!store.Persistent()) {
      std::cerr
          << "korvo secrets set: warning: no secrets file is configured (KORVO_SECRETS_PATH and KORVO_SECRETS_PASSPHRASE), so this value lasts only for this process\n";
    }
    return 0;
  }
  if (sub == "list") {
    std::vector<std::string> names = store.List();
    if (names.empty()) std::cout << "(no credentials stored)\n";
    for (const std::string& n : names) std::cout << n << "\n";
    return 0;
  }
  if (sub == "delete") {
    if (args.size() < 2) {
      std::cerr << "korvo secrets delete: usage: korvo secrets delete <name>\n";
      return 1;
    }
    if (auto st = store.Delete(args[1]); !st) {
      std::cerr << base::Sprintf("korvo secrets delete: %v\n", st.error());
      return 1;
    }
    std::cout << base::Sprintf("✓ Deleted credential %q\n", args[1]);
    return 0;
  }
  std::cerr << base::Sprintf("korvo secrets: unknown subcommand %q\n", sub);
  return 1;
}

}  // namespace korvo::app
